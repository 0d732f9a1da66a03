// Where a render goes: the file the user named (or standard output), the file: URL that names
// it to the synthesizer with the render settings in its query, and the format it is written in.
#pragma once

#include <string>

#include "Options.h"

namespace zqvsay {

struct OutputPlan {
  std::string askedPath;          // as the user wrote it, for messages
  std::string finalPath;          // absolute path that the synthesizer writes
  std::string url;                // file: URL of finalPath, with the render settings
  std::string formatDescription;  // "WAV", "FLAC", ...
  bool toStandardOutput = false;  // -o - or --stdout
};

struct OutputProblem {
  int exitCode = 0;  // 0 when there is none
  std::string message;
};

// Decides where the render goes and in which format: the one --file-format names, else the
// extension's, else AIFF (WAV for standard output). A format that contradicts the extension, a
// combination of settings the format cannot hold, or a format that cannot stream to standard
// output is refused (exit 1). A folder that is missing or not writable, or a name that is a
// folder, is refused (exit 2) before anything is spoken. A special file (FIFO, device) and a
// symbolic link are left for the synthesizer, which writes through them.
OutputPlan planOutput(const std::string& path, const Options& options, OutputProblem* problem);

// A file: URL for an absolute path, every byte outside the unreserved set percent-encoded.
std::string fileUrlForPath(const std::string& absolutePath);

// How long the audio in a finished file lasts, in seconds, read back through libsndfile;
// negative when the file cannot be read.
double audioFileDuration(const std::string& path);

}  // namespace zqvsay

// Where a render goes: the file the user named, the file the synthesizer writes, and the file:
// URL that names it.
#pragma once

#include <string>

#include "Options.h"

namespace zqvsay {

struct OutputPlan {
  std::string askedPath;          // as the user wrote it, for messages
  std::string finalPath;          // absolute path of the finished file
  std::string renderPath;         // absolute path the synthesizer writes: finalPath, or a sibling
  std::string url;                // file: URL of renderPath
  std::string formatDescription;  // "WAV", "FLAC", ...
};

struct OutputProblem {
  int exitCode = 0;  // 0 when there is none
  std::string message;
};

// Decides where the render goes. The synthesizer picks the file format from the extension of
// the URL it is given. So when --file-format names a format and the file's extension names no
// format at all (or none is given), the render is written to a hidden sibling with the format's
// extension and renamed to the asked name when it is finished. An extension of another format
// than --file-format is a contradiction and is refused. A folder that is missing or not
// writable, or a name that is a folder, is refused before anything is spoken.
OutputPlan planOutput(const std::string& path, const std::string* fileFormat,
                      OutputProblem* problem);

// A file: URL for an absolute path, every byte outside the unreserved set percent-encoded.
std::string fileUrlForPath(const std::string& absolutePath);

// Moves a finished render from its sibling name to the asked one, where the two differ.
bool completeOutput(const OutputPlan& plan, std::string* error);

// Removes a sibling render that could not be moved to its asked name.
void discardSibling(const OutputPlan& plan);

// How long the audio in a finished file lasts, in seconds, read back through libsndfile;
// negative when the file cannot be read.
double audioFileDuration(const std::string& path);

}  // namespace zqvsay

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
  zqv::audio::FileFormat format = zqv::audio::FileFormat::kAiff;
  bool toStandardOutput = false;  // -o - or --stdout
  zqv::audio::RenderSettings settings;  // what the URL's query carries, the format chosen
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

// Why captions cannot be written at `path` (its folder is missing or not writable, or it is a
// folder), as a message; empty when they can.
std::string captionsPathProblem(const std::string& path);

// An open file descriptor, closed with its holder.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

bool isFifo(const std::string& path);
// The FIFO opened for writing if it has a reader now; otherwise it holds -1 and errno says why
// (ENXIO: no reader yet).
FileDescriptor openFifoWithoutWaiting(const std::string& path);

// A file: URL for an absolute path, every byte outside the unreserved set percent-encoded.
std::string fileUrlForPath(const std::string& absolutePath);

// How long the audio in a finished file lasts, in seconds, read back through libsndfile;
// negative when the file cannot be read.
double audioFileDuration(const std::string& path);

}  // namespace zqvsay

/*
 * Turns the path the user gave into a plan for the synthesizer, and holds the small file helpers
 * that Session calls around a render. Planning settles the destination first, then the format, and
 * builds the URL last, because its query carries the settings with the chosen format filled in.
 * The checks here only query the file system and create nothing, so a later write can still fail.
 * Failures come back as values: a filled problem, a message, an empty string, a descriptor of -1
 * or a negative duration.
 */
#include "Output.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Formats.h"

namespace zqvsay {

namespace {

// getcwd reports ERANGE when the buffer is too small, so it is doubled until the path fits. After
// any other failure, paths built on the result start with "./".
std::string currentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// Writes `error` only on failure, so callers set it to 0 first. realpath allocates its result
// here, hence the free.
std::string realFolder(const std::string& folder, int* error) {
  char* resolved = realpath(folder.c_str(), nullptr);
  if (!resolved) {
    *error = errno;
    return {};
  }
  std::string result = resolved;
  std::free(resolved);
  return result;
}

}  // namespace

std::string fileUrlForPath(const std::string& absolutePath) {
  // uriparser needs at most 8 + 3 bytes per byte of the path, and the closing zero.
  std::vector<char> buffer(8 + 3 * absolutePath.size() + 1);
  if (uriUnixFilenameToUriStringA(absolutePath.c_str(), buffer.data()) != URI_SUCCESS) return {};
  return buffer.data();
}

OutputPlan planOutput(const std::string& path, const Options& options, OutputProblem* problem) {
  OutputPlan plan;
  plan.askedPath = path;
  *problem = {};
  zqv::audio::RenderSettings settings = options.render;
  if (!settings.subtitles.empty() && settings.subtitles[0] != '/') {
    settings.subtitles = currentDirectory() + "/" + settings.subtitles;
  }

  if (path == "-") {
    plan.askedPath = "standard output";
    plan.toStandardOutput = true;
    // Must come before the format is looked up, which dereferences it.
    if (!settings.format) settings.format = zqv::audio::FileFormat::kWav;
    const auto& format = zqv::audio::fileFormatInfo(*settings.format);
    if (!format.canStream) {
      std::string streaming;
      for (const auto& each : zqv::audio::fileFormats()) {
        if (each.canStream) streaming += std::string(streaming.empty() ? "" : ", ") + each.name;
      }
      *problem = {1, std::string(format.description) +
                         " cannot be written to standard output, which cannot seek; these "
                         "formats can: " +
                         streaming};
      return plan;
    }
    // Fails when the program was started with descriptor 1 closed.
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
      *problem = {2, std::string("cannot write standard output: ") + std::strerror(errno)};
      return plan;
    }
    plan.finalPath = "/dev/stdout";
  } else {
    // An empty path becomes the current directory with a slash after it; its name is then empty,
    // and it is refused below as a folder.
    const std::string absolute = path[0] == '/' ? path : currentDirectory() + "/" + path;
    const auto slash = absolute.rfind('/');
    const std::string name = absolute.substr(slash + 1);
    // "/tmp/out/a.wav" splits into /tmp/out and a.wav; for "/a.wav" the part before the slash is
    // empty, so the root is named outright.
    const std::string folder = slash == 0 ? "/" : absolute.substr(0, slash);
    struct stat info {};
    const bool exists = stat(absolute.c_str(), &info) == 0;
    if (!exists && errno == ENAMETOOLONG) {
      *problem = {2, "cannot write " + path + ": " + std::strerror(ENAMETOOLONG)};
      return plan;
    }
    if (name.empty() || name == "." || name == ".." || (exists && S_ISDIR(info.st_mode))) {
      *problem = {2, "cannot write " + path + ": it is a folder"};
      return plan;
    }
    int error = 0;
    // Only the folder is resolved: the file may not exist yet, and a link in the last place must
    // stay a link.
    const std::string realParent = realFolder(folder, &error);
    if (realParent.empty()) {
      *problem = {2, "cannot write " + path + ": " + std::strerror(error)};
      return plan;
    }
    plan.finalPath = (realParent == "/" ? "" : realParent) + "/" + name;
    // A new or regular file is made in its folder; a link or a special file is written through.
    struct stat link {};
    // `info` describes a link's target, so lstat is needed to see the link itself, even a dangling
    // one.
    const bool isLink = lstat(plan.finalPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (!isLink && (!exists || S_ISREG(info.st_mode)) &&
        access(realParent.c_str(), W_OK | X_OK) != 0) {
      *problem = {2, "cannot write " + path + ": " + std::strerror(errno)};
      return plan;
    }
  }

  // A name that asks for an audio format zqv-say cannot write would be misread by every program
  // that opens it; it is refused, whatever --file-format says.
  if (const std::string unwritable = plan.toStandardOutput ? "" : unwritableAudioFormat(path);
      !unwritable.empty()) {
    *problem = {1, "cannot write " + path + ": zqv-say does not write " + unwritable + " (." +
                       path.substr(path.rfind('.') + 1) + "); it writes " + fileFormatNames() +
                       " (--file-format=? lists them)"};
    return plan;
  }
  const zqv::StatusOr<zqv::audio::FileFormat> chosen = zqv::audio::chooseRenderFormat(
      plan.toStandardOutput ? std::string() : plan.finalPath, settings);
  if (!chosen.ok()) {
    *problem = {1, "cannot write " + plan.askedPath + ": " + chosen.status().message()};
    return plan;
  }
  const zqv::audio::FileFormat format = *chosen;
  settings.format = format;
  plan.format = format;
  plan.formatDescription = zqv::audio::fileFormatInfo(format).description;
  plan.url = fileUrlForPath(plan.finalPath);
  // Tested before the query is appended, which would make the string non-empty in any case.
  if (plan.url.empty()) {
    *problem = {1, "cannot make a file URL for " + path};
    return plan;
  }
  plan.url += "?" + zqv::audio::renderSettingsQuery(settings);
  plan.settings = settings;
  return plan;
}

std::string captionsPathProblem(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return "cannot write the captions " + path + ": it is a folder";
  }
  int error = 0;
  const std::string realParent = realFolder(folder, &error);
  if (realParent.empty() || access(realParent.c_str(), W_OK | X_OK) != 0) {
    // realFolder's failure is in `error`; access leaves its own in errno.
    return "cannot write the captions " + path + ": " + std::strerror(error ? error : errno);
  }
  return {};
}

// Assigning an empty holder closes the descriptor at once, as Session::run does with the FIFO.
// While both sides hold -1 nothing is closed, so waitForFifoReader can still read the errno of the
// failed open.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) close(fd_);
}

// stat follows links, so a link to a FIFO counts too.
bool isFifo(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

FileDescriptor openFifoWithoutWaiting(const std::string& path) {
  return FileDescriptor(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

double audioFileDuration(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return -1;
  sf_close(file);
  if (info.samplerate <= 0) return -1;
  // A frame holds one sample of each channel, so 96000 frames at 48000 Hz last 2 s, mono or
  // stereo.
  return static_cast<double>(info.frames) / info.samplerate;
}

}  // namespace zqvsay

#include "Output.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zqvsay {

namespace {

std::string currentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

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

OutputPlan planOutput(const std::string& path, const std::string* fileFormat,
                      OutputProblem* problem) {
  OutputPlan plan;
  plan.askedPath = path;
  *problem = {};

  const std::string absolute = path[0] == '/' ? path : currentDirectory() + "/" + path;
  const auto slash = absolute.rfind('/');
  const std::string name = absolute.substr(slash + 1);
  const std::string folder = slash == 0 ? "/" : absolute.substr(0, slash);
  struct stat info {};
  if (name.empty() || name == "." || name == ".." ||
      (stat(absolute.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    *problem = {2, "cannot write " + path + ": it is a folder"};
    return plan;
  }
  int error = 0;
  const std::string realParent = realFolder(folder, &error);
  if (realParent.empty()) {
    *problem = {2, "cannot write " + path + ": " + std::strerror(error)};
    return plan;
  }
  if (access(realParent.c_str(), W_OK | X_OK) != 0) {
    *problem = {2, "cannot write " + path + ": " + std::strerror(errno)};
    return plan;
  }
  plan.finalPath = (realParent == "/" ? "" : realParent) + "/" + name;
  plan.renderPath = plan.finalPath;

  const FileFormatInfo* byExtension = fileFormatForPath(name);
  const FileFormatInfo* format = byExtension;
  if (fileFormat) {
    format = fileFormatByName(*fileFormat);
    if (byExtension && byExtension != format) {
      *problem = {1, "--file-format=" + *fileFormat + " does not match the extension of " + path +
                         " (" + byExtension->description + "); change one of them"};
      return plan;
    }
    if (!byExtension) {
      plan.renderPath = (realParent == "/" ? "" : realParent) + "/." + name + ".zqv-say-" +
                        std::to_string(getpid()) + "." + format->extensions.front();
    }
  }
  // Without a format of its own, a name with another extension is written as AIFF.
  plan.formatDescription = format ? format->description : "AIFF";
  plan.url = fileUrlForPath(plan.renderPath);
  if (plan.url.empty()) *problem = {1, "cannot make a file URL for " + path};
  return plan;
}

bool completeOutput(const OutputPlan& plan, std::string* error) {
  if (plan.renderPath == plan.finalPath) return true;
  if (std::rename(plan.renderPath.c_str(), plan.finalPath.c_str()) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

void discardSibling(const OutputPlan& plan) {
  if (plan.renderPath != plan.finalPath) unlink(plan.renderPath.c_str());
}

double audioFileDuration(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return -1;
  sf_close(file);
  if (info.samplerate <= 0) return -1;
  return static_cast<double>(info.frames) / info.samplerate;
}

}  // namespace zqvsay

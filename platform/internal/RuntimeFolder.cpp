#include "internal/RuntimeFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zqv::platform {

Fd openRuntimeFolder(std::string& where, std::string& problem) {
  problem.clear();
  where.clear();
  Fd base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') {
    std::string runtimeProblem;
    base = openPrivateFolder(AT_FDCWD, runtime, false, runtimeProblem);
    if (base.get() >= 0) where = runtime;
  }
  if (base.get() < 0) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr && *tmp == '/' ? std::string(tmp) : std::string("/tmp");
    Fd tmpFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string name = "zqv-" + std::to_string(::getuid());
    where = folder + "/" + name;
    if (tmpFd.get() < 0) {
      problem = std::strerror(errno);
    } else {
      base = openPrivateFolder(tmpFd.get(), name, true, problem);
    }
  }
  Fd speech;
  if (base.get() >= 0) {
    where += "/zqv-speech";
    speech = openPrivateFolder(base.get(), "zqv-speech", true, problem);
  }
  return speech;
}

}  // namespace zqv::platform

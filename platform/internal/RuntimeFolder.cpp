/*
 * Picks the first usable parent for a shared per-user folder, the session's runtime folder or else
 * a per-uid one under the temporary folder, and opens or creates the final step inside it.
 */
#include "internal/RuntimeFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zqv::platform {

StatusOr<Fd> openRuntimeFolder(std::string& where) {
  where.clear();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  StatusOr<Fd> base = Status(StatusCode::kNotFound, "no runtime folder");
  if (runtime != nullptr && *runtime == '/') {
    base = openPrivateFolder(AT_FDCWD, runtime, false);
    if (base.ok()) where = runtime;
  }
  // A runtime folder that is unset, relative, missing or refused leads here instead of failing the
  // call.
  if (!base.ok()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr && *tmp == '/' ? std::string(tmp) : std::string("/tmp");
    Fd tmpFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string name = "zqv-" + std::to_string(::getuid());
    where = folder + "/" + name;
    if (tmpFd.get() < 0) return Status::fromErrno(errno, std::strerror(errno));
    base = openPrivateFolder(tmpFd.get(), name, true);
    if (!base.ok()) return base.status();
  }
  where += "/zqv-speech";
  return openPrivateFolder(base->get(), "zqv-speech", true);
}

}  // namespace zqv::platform

#include "internal/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zqv::platform {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string folderProblem(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != ::getuid()) return "owned by another user";
  if ((st.st_mode & 07777) != 0700) return "open to other users";
  return {};
}

Fd openPrivateFolder(int parent, const std::string& name, bool create, std::string& problem) {
  bool made = false;
  if (create) {
    if (::mkdirat(parent, name.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      problem = std::string("cannot be made: ") + std::strerror(errno);
      return Fd();
    }
  }
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int cause = errno;
    struct stat st {};
    if (cause == ELOOP ||
        (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
      problem = "a symbolic link";
    } else {
      problem = cause == ENOTDIR ? std::string("not a folder") : std::string(std::strerror(cause));
    }
    return Fd();
  }
  // A folder made here may have lost bits to the umask; its mode is set as meant.
  if (made) ::fchmod(fd.get(), 0700);
  problem = folderProblem(fd.get());
  if (!problem.empty()) return Fd();
  return fd;
}

}  // namespace zqv::platform

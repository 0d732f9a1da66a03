/*
 * Opens, and on request makes, a folder under an open parent descriptor. The folder's descriptor
 * is handed out only once its type, owner and mode pass. These are read from the open descriptor,
 * not the name, so a later rename cannot change which folder was checked.
 */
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

Status checkPrivateFolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status::fromErrno(errno, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Status(StatusCode::kFailedPrecondition, "not a folder");
  if (st.st_uid != ::getuid()) {
    return Status(StatusCode::kPermissionDenied, "owned by another user");
  }
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is refused just as 0750 is.
  if ((st.st_mode & 07777) != 0700) {
    return Status(StatusCode::kPermissionDenied, "open to other users");
  }
  return {};
}

StatusOr<Fd> openPrivateFolder(int parent, const std::string& name, bool create) {
  // Stays false for a folder that was there already: its mode is checked but not repaired.
  bool made = false;
  if (create) {
    if (::mkdirat(parent, name.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return Status::fromErrno(errno, std::string("cannot be made: ") + std::strerror(errno));
    }
  }
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int cause = errno;
    struct stat st {};
    // With O_DIRECTORY, Linux can answer ENOTDIR for a link too, so the name itself is looked at
    // to tell a link from a plain file.
    if (cause == ELOOP ||
        (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
      return Status(StatusCode::kPermissionDenied, "a symbolic link");
    }
    if (cause == ENOTDIR) return Status(StatusCode::kFailedPrecondition, "not a folder");
    return Status::fromErrno(cause, std::strerror(cause));
  }
  // A folder made here may have lost bits to the umask; its mode is set as meant.
  if (made) ::fchmod(fd.get(), 0700);
  if (Status trusted = checkPrivateFolder(fd.get()); !trusted.ok()) return trusted;
  return fd;
}

}  // namespace zqv::platform

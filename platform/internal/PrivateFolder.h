// Folders of this user's alone, opened so that nobody else can put a link or a folder of theirs
// in their place: each step is opened relative to the one before, without following a symbolic
// link, and checked through its descriptor.
#pragma once

#include <string>
#include <utility>

#include "zqv/status.h"

namespace zqv::platform {

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_;
};

// Ok when the folder open as fd is a folder of this user that nobody else may enter (mode 0700);
// otherwise why it cannot be trusted.
Status checkPrivateFolder(int fd);

// Opens the folder name inside parent (or the absolute path name, with parent AT_FDCWD) without
// following a symbolic link in its last component; creates it with mode 0700 when create is set
// and it does not exist. Answers the descriptor, or why the folder cannot be had or cannot be
// trusted (checkPrivateFolder).
StatusOr<Fd> openPrivateFolder(int parent, const std::string& name, bool create);

}  // namespace zqv::platform

#include "engine/core/SpeakingLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "internal/Console.h"
#include "internal/ThreadSafety.h"

namespace zqv::engine {
namespace {

Mutex gMutex;
int gSpeakers ZQV_GUARDED_BY(gMutex) = 0;
int gFd ZQV_GUARDED_BY(gMutex) = -1;  // the open lock file while gSpeakers > 0
// The folder of gFd, to remove the file at the end.
int gFolderFd ZQV_GUARDED_BY(gMutex) = -1;
std::string gLogged ZQV_GUARDED_BY(gMutex);  // the last folder problem logged, logged once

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
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Why the folder open as fd cannot be trusted, or empty when it is a folder of this user that
// nobody else may enter.
std::string folderProblem(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != ::getuid()) return "owned by another user";
  if ((st.st_mode & 07777) != 0700) return "open to other users";
  return {};
}

// Opens the folder name inside parent (or the absolute path name, with parent AT_FDCWD) without
// following a symbolic link in its last component; creates it with mode 0700 when create is set
// and it does not exist. Answers the descriptor, or -1 with problem set.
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

// The folder "zqv-speech" of this user: under $XDG_RUNTIME_DIR when that is a folder of this
// user's alone, otherwise under the folder "zqv-<uid>" in $TMPDIR (or /tmp). Each step is opened
// relative to the one before and checked through its descriptor, so that nobody else can put a
// link or a folder of theirs in its place. Answers -1 when no such folder can be had; the
// problem is logged once.
Fd lockFolder() ZQV_REQUIRES(gMutex) {
  std::string problem;
  std::string where;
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
  if (speech.get() < 0) {
    std::string line = "The speaking-lock folder " + where + " is not used (" + problem +
                       "); only this process's own speech is seen";
    if (line != gLogged) {
      gLogged = line;
      platform::consoleWriteLine(platform::ConsoleKind::kLog, line);
    }
  }
  return speech;
}

}  // namespace

void beginSpeakingAloud() {
  MutexLock lock(gMutex);
  if (gSpeakers++ > 0) return;
  Fd folder = lockFolder();
  if (folder.get() < 0) return;
  std::string name = "speaking-" + std::to_string(::getpid());
  Fd file(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0 || ::flock(file.get(), LOCK_EX) != 0) return;
  gFd = file.release();
  gFolderFd = folder.release();
}

void endSpeakingAloud() {
  MutexLock lock(gMutex);
  if (gSpeakers == 0 || --gSpeakers > 0) return;
  if (gFd >= 0) {
    // The file goes while it is still locked, so no probe takes it for a stale one meanwhile.
    std::string name = "speaking-" + std::to_string(::getpid());
    ::unlinkat(gFolderFd, name.c_str(), 0);
    ::flock(gFd, LOCK_UN);
    ::close(gFd);
    ::close(gFolderFd);
    gFd = -1;
    gFolderFd = -1;
  }
}

bool anyProcessSpeaking() {
  Fd folder;
  {
    MutexLock lock(gMutex);
    // This process's own speech counts whether or not the folder can be used.
    if (gSpeakers > 0) return true;
    folder = lockFolder();
  }
  if (folder.get() < 0) return false;
  int listFd = ::dup(folder.get());
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return false;
  }
  bool speaking = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind("speaking-", 0) != 0) continue;
    Fd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) speaking = true;
    } else {
      // Nobody holds it. The file of a process that no longer exists is removed.
      long pid = std::strtol(name.c_str() + 9, nullptr, 10);
      if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) {
        ::unlinkat(folder.get(), name.c_str(), 0);
      }
      ::flock(fd.get(), LOCK_UN);
    }
  }
  ::closedir(dir);
  return speaking;
}

}  // namespace zqv::engine

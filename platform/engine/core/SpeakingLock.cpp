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
#include "internal/PrivateFolder.h"
#include "internal/ThreadSafety.h"

namespace zqv::engine {
namespace {

using platform::Fd;
using platform::openPrivateFolder;

Mutex gMutex;
int gSpeakers ZQV_GUARDED_BY(gMutex) = 0;
int gFd ZQV_GUARDED_BY(gMutex) = -1;  // the open lock file while gSpeakers > 0
// The folder of gFd, to remove the file at the end.
int gFolderFd ZQV_GUARDED_BY(gMutex) = -1;
std::string gLogged ZQV_GUARDED_BY(gMutex);  // the last folder problem logged, logged once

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

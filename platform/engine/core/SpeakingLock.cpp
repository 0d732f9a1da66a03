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
#include "internal/RuntimeFolder.h"
#include "internal/ThreadSafety.h"

namespace zqv::engine {
namespace {

using platform::Fd;
using platform::openRuntimeFolder;

Mutex gMutex;
int gSpeakers ZQV_GUARDED_BY(gMutex) = 0;
int gFd ZQV_GUARDED_BY(gMutex) = -1;  // the open lock file while gSpeakers > 0
// The folder of gFd, to remove the file at the end.
int gFolderFd ZQV_GUARDED_BY(gMutex) = -1;
std::string gLogged ZQV_GUARDED_BY(gMutex);  // the last folder problem logged, logged once

// The folder of the lock files (RuntimeFolder.h), or -1 when none can be had; the problem is
// logged once.
Fd lockFolder() ZQV_REQUIRES(gMutex) {
  std::string where;
  StatusOr<Fd> speech = openRuntimeFolder(where);
  if (speech.ok()) return std::move(speech).value();
  std::string line = "The speaking-lock folder " + where + " is not used (" +
                     speech.status().message() + "); only this process's own speech is seen";
  if (line != gLogged) {
    gLogged = line;
    platform::consoleWriteLine(platform::ConsoleKind::kLog, line);
  }
  return Fd();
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

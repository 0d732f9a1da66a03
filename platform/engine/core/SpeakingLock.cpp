#include "engine/core/SpeakingLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace zqv::engine {
namespace {

std::mutex gMutex;
int gSpeakers = 0;  // guarded by gMutex
int gFd = -1;       // guarded by gMutex; the open lock file while gSpeakers > 0

std::string lockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime != nullptr && *runtime != 0 ? std::string(runtime)
                                                         : "/tmp/zqv-" + std::to_string(::getuid());
  ::mkdir(base.c_str(), 0700);
  std::string folder = base + "/zqv-speech";
  ::mkdir(folder.c_str(), 0700);
  return folder;
}

}  // namespace

void beginSpeakingAloud() {
  std::lock_guard lock(gMutex);
  if (gSpeakers++ > 0) return;
  std::string path = lockFolder() + "/speaking-" + std::to_string(::getpid());
  gFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (gFd >= 0 && ::flock(gFd, LOCK_EX) != 0) {
    ::close(gFd);
    gFd = -1;
  }
}

void endSpeakingAloud() {
  std::lock_guard lock(gMutex);
  if (gSpeakers == 0 || --gSpeakers > 0) return;
  if (gFd >= 0) {
    ::flock(gFd, LOCK_UN);
    ::close(gFd);
    gFd = -1;
  }
}

bool anyProcessSpeaking() {
  std::string folder = lockFolder();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool speaking = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind("speaking-", 0) != 0) continue;
    std::string path = folder + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) speaking = true;
    } else {
      // Nobody holds it. The file of a process that no longer exists is removed.
      long pid = std::strtol(name.c_str() + 9, nullptr, 10);
      if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) ::unlink(path.c_str());
      ::flock(fd, LOCK_UN);
    }
    ::close(fd);
  }
  ::closedir(dir);
  return speaking;
}

}  // namespace zqv::engine

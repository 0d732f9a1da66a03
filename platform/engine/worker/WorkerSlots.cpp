#include "engine/worker/WorkerSlots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "internal/Console.h"
#include "internal/RuntimeFolder.h"
#include "internal/Threads.h"

namespace zqv::engine::worker {
namespace {

using platform::Fd;
using platform::openRuntimeFolder;

constexpr long kMaxSlots = 64;

std::atomic<bool> gCountLogged{false};
std::atomic<bool> gFolderLogged{false};

void logOnce(std::atomic<bool>& logged, const std::string& line) {
  if (!logged.exchange(true)) platform::consoleWriteLine(platform::ConsoleKind::kLog, line);
}

// The budget cannot be used: the process keeps to its own pool, which the caller starts
// workers for without slots.
void logWithoutBudget(const std::string& where, const std::string& problem) {
  logOnce(gFolderLogged, "The engine workers' budget folder " + where + " is not used (" + problem +
                             "): this process keeps to a pool of its own, no larger than its "
                             "cores, not shared with the user's other processes");
}

// A slot file that the folder cannot hold, as opposed to one slot that is not usable.
bool folderUnwritable(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENOSPC || error == EDQUOT;
}

}  // namespace

WorkerSlot::WorkerSlot(WorkerSlot&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WorkerSlot& WorkerSlot::operator=(WorkerSlot&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the only descriptor of the slot file's open file description drops its lock.
WorkerSlot::~WorkerSlot() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t workerSlotCount() {
  const char* setting = std::getenv("ZQV_WORKER_SLOTS");
  if (setting != nullptr && *setting != 0) {
    char* end = nullptr;
    const long value = std::strtol(setting, &end, 10);
    if (end != nullptr && *end == 0 && value >= 0 && value <= kMaxSlots) {
      return std::size_t(value);
    }
    logOnce(gCountLogged, "ZQV_WORKER_SLOTS must be a number from 0 to " +
                              std::to_string(kMaxSlots) + "; \"" + setting +
                              "\" is not: as many as the cores this process may run on are used");
  }
  return platform::usableCores();
}

namespace {

// The budget's folder and its path; the folder -1 when it cannot be used (logged once).
struct Budget {
  Fd folder;
  std::string where;
};
Budget budgetFolder() {
  Budget budget;
  StatusOr<Fd> folder = openRuntimeFolder(budget.where);
  if (folder.ok()) {
    budget.folder = std::move(folder).value();
  } else {
    logWithoutBudget(budget.where, folder.status().message());
  }
  return budget;
}

// An exclusive lock of the whole file, held by the open file description: not by the process,
// so a second descriptor of the same process does not share it, and closing another descriptor
// of the file does not drop it.
struct flock wholeFile() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

enum class Find { kTake, kLook };

// The next free slot of the budget from slot `next` on, with `next` moved past it: taken (its
// file locked), or only looked at (nothing locked, so that the look never keeps another process
// from a slot); -1 when every slot from there is held. `unwritable` is set when the folder
// cannot hold the files.
int findFreeSlot(const Budget& budget, std::size_t& next, Find find, bool& unwritable) {
  const std::size_t count = workerSlotCount();
  for (; next < count; ++next) {
    const std::string name = "worker-slot-" + std::to_string(next);
    // Not followed if a link, and a FIFO does not block the open.
    Fd file(::openat(budget.folder.get(), name.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      if (folderUnwritable(errno)) {
        logWithoutBudget(budget.where, std::strerror(errno));
        unwritable = true;
        return -1;
      }
      continue;  // something else in the slot's place: that slot is lost, the others are not
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
      continue;
    }
    struct flock lock = wholeFile();
    if (find == Find::kTake
            ? ::fcntl(file.get(), F_OFD_SETLK, &lock) == 0
            : ::fcntl(file.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK) {
      ++next;
      return file.release();
    }
  }
  return -1;
}

}  // namespace

bool takeWorkerSlot(WorkerSlot& slot) {
  slot = WorkerSlot();
  if (workerSlotCount() == 0) return true;
  const Budget budget = budgetFolder();
  if (budget.folder.get() < 0) return true;
  std::size_t next = 0;
  bool unwritable = false;
  slot.fd_ = findFreeSlot(budget, next, Find::kTake, unwritable);
  return slot.held() || unwritable;
}

std::size_t freeWorkerSlots(std::size_t enough) {
  if (workerSlotCount() == 0) return enough;
  const Budget budget = budgetFolder();
  if (budget.folder.get() < 0) return enough;
  std::size_t free = 0;
  std::size_t next = 0;
  bool unwritable = false;
  while (free < enough) {
    const Fd found(findFreeSlot(budget, next, Find::kLook, unwritable));
    if (found.get() < 0) break;
    ++free;
  }
  return unwritable ? enough : free;
}

}  // namespace zqv::engine::worker

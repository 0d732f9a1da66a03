// The engine worker faults of zqv/testing/platform_testing.h, over the engine pool's fault hook
// (internal/Hooks.h): which fault each attempt at a piece gets, and what it does to the worker.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "engine/worker/Protocol.h"
#include "engine/worker/WorkerPool.h"
#include "internal/Hooks.h"
#include "internal/ThreadSafety.h"
#include "zqv/testing/platform_testing.h"

namespace zqv::platform::testing {
namespace {

using engine::worker::Message;
using engine::worker::PayloadWriter;

// The processes a worker started and theirs, each with how far below the worker it is: its
// voice server 1, the server's child for a request 2.
std::vector<std::pair<pid_t, int>> workerProcesses(pid_t worker) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
      std::FILE* stat = std::fopen(path, "r");
      if (stat == nullptr) continue;
      char line[512];
      const bool read = std::fgets(line, sizeof line, stat) != nullptr;
      std::fclose(stat);
      const char* close = read ? std::strrchr(line, ')') : nullptr;
      int parent = 0;
      if (close != nullptr && std::sscanf(close + 1, " %*c %d", &parent) == 1) {
        parents.emplace_back(pid, pid_t(parent));
      }
    }
    ::closedir(proc);
  }
  std::vector<std::pair<pid_t, int>> found{{worker, 0}};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == found[i].first) found.emplace_back(pid, found[i].second + 1);
    }
  }
  return found;
}

// Kills the child that serves a worker's request, as a fault of the engine would.
void killRequestChild(pid_t worker) {
  for (const auto& [pid, depth] : workerProcesses(worker)) {
    if (depth == 2) ::kill(pid, SIGKILL);
  }
}

// The bytes of a malformed frame for request `id`, as a faulty worker would send it.
std::string malformedFrame(EngineWorkerFrame fault, std::uint32_t id) {
  PayloadWriter w;
  w.u32(id);
  switch (fault) {
    case EngineWorkerFrame::kNone:
      return {};
    case EngineWorkerFrame::kOversized: {
      std::string frame = w.frame(Message::kChunk);
      const std::uint32_t length = engine::worker::kMaxFrameBytes + 1;
      std::memcpy(frame.data(), &length, sizeof length);
      return frame;
    }
    case EngineWorkerFrame::kUnknownType:
      return w.frame(Message(0x7fff));
    case EngineWorkerFrame::kTruncatedChunk:
      // No events, then more samples than the payload holds.
      w.u32(0).u32(4096).u32(0);
      return w.frame(Message::kChunk);
    case EngineWorkerFrame::kTruncatedDone:
      return w.frame(Message::kDone);
  }
  return {};
}

// One attempt's fault, done once, after its first chunk.
class AttemptFault final : public hooks::PieceFault {
 public:
  enum class Kind { kKillWorker, kStall, kFrame, kKillChild };
  AttemptFault(Kind kind, EngineWorkerFrame frame) : kind_(kind), frame_(frame) {}

  bool afterChunk(hooks::WorkerUnderFault& worker, std::uint32_t id, bool stopped) override {
    if (done_) return false;
    // A stall holds whether or not the output stopped: the worker answers no cancel either.
    if (kind_ == Kind::kStall) {
      worker.stallAnswer();
      done_ = true;
      return false;
    }
    if (stopped) return false;
    done_ = true;
    switch (kind_) {
      case Kind::kFrame: {
        // A malformed frame before what the worker sent next, where a frame of its kind comes.
        const std::string bad = malformedFrame(frame_, id);
        if (frame_ == EngineWorkerFrame::kOversized ||
            frame_ == EngineWorkerFrame::kTruncatedChunk) {
          worker.insertUnreadData(bad);
        } else {
          worker.insertUnread(bad);
        }
        return false;
      }
      case Kind::kKillChild:
        // The child dies halfway through writing a chunk: the worker lives on and reports it.
        killRequestChild(worker.pid());
        worker.appendLastData(malformedFrame(EngineWorkerFrame::kTruncatedChunk, id).substr(0, 10));
        return false;
      case Kind::kKillWorker:
        ::kill(worker.pid(), SIGKILL);
        return true;
      case Kind::kStall:
        break;
    }
    return false;
  }

 private:
  const Kind kind_;
  const EngineWorkerFrame frame_;
  bool done_ = false;
};

class WorkerFaults final : public hooks::PieceFaults {
 public:
  std::unique_ptr<hooks::PieceFault> attempt(std::string_view input) override {
    MutexLock lock(mutex_);
    using Kind = AttemptFault::Kind;
    if (kill_ && kill_(input)) return std::make_unique<AttemptFault>(Kind::kKillWorker, kNone);
    if (stall_ && stall_(input)) return std::make_unique<AttemptFault>(Kind::kStall, kNone);
    const EngineWorkerFrame frame = frame_ ? frame_(input) : kNone;
    if (frame != kNone) return std::make_unique<AttemptFault>(Kind::kFrame, frame);
    if (child_ && child_(input)) return std::make_unique<AttemptFault>(Kind::kKillChild, kNone);
    return nullptr;
  }

  // A stall holds its piece at the pool's end, whatever the worker does meanwhile (it may have
  // written its whole answer already).
  bool waitOutStall(std::chrono::milliseconds deadline) override {
    const auto until = std::chrono::steady_clock::now() + deadline;
    UniqueLock lock(mutex_);
    while (!released_) {
      if (releasedCv_.wait_until(lock.native(), until) == std::cv_status::timeout) break;
    }
    return released_;
  }

  std::chrono::milliseconds workerDeadline() override {
    MutexLock lock(mutex_);
    return deadline_;
  }

  void setKill(EngineWorkerFault f) {
    MutexLock lock(mutex_);
    kill_ = std::move(f);
  }
  void setChild(EngineWorkerFault f) {
    MutexLock lock(mutex_);
    child_ = std::move(f);
  }
  void setStall(EngineWorkerFault f) {
    MutexLock lock(mutex_);
    stall_ = std::move(f);
    released_ = false;
  }
  void release() {
    {
      MutexLock lock(mutex_);
      released_ = true;
    }
    releasedCv_.notify_all();
  }
  void setFrame(EngineWorkerFrameFault f) {
    MutexLock lock(mutex_);
    frame_ = std::move(f);
  }
  void setDeadline(std::chrono::milliseconds deadline) {
    MutexLock lock(mutex_);
    deadline_ = deadline.count() > 0 ? deadline
                                     : std::chrono::milliseconds(engine::worker::kWorkerDeadline);
  }

 private:
  static constexpr EngineWorkerFrame kNone = EngineWorkerFrame::kNone;
  Mutex mutex_;
  std::condition_variable releasedCv_;
  EngineWorkerFault kill_ ZQV_GUARDED_BY(mutex_);
  EngineWorkerFault child_ ZQV_GUARDED_BY(mutex_);
  EngineWorkerFault stall_ ZQV_GUARDED_BY(mutex_);
  EngineWorkerFrameFault frame_ ZQV_GUARDED_BY(mutex_);
  bool released_ ZQV_GUARDED_BY(mutex_) = false;
  std::chrono::milliseconds deadline_ ZQV_GUARDED_BY(mutex_) =
      std::chrono::milliseconds(engine::worker::kWorkerDeadline);
};

// Installed in the pool the first time a test sets one of its faults, and kept: it answers no
// fault for what no test asked.
WorkerFaults& faults() {
  static WorkerFaults* installed = [] {
    auto* made = new WorkerFaults;  // never destroyed: the pool may ask it until the process ends
    hooks::setPieceFaults(made);
    return made;
  }();
  return *installed;
}

}  // namespace

void setEngineWorkerFault(EngineWorkerFault fault) { faults().setKill(std::move(fault)); }

void setEngineWorkerChildFault(EngineWorkerFault fault) { faults().setChild(std::move(fault)); }

void setEngineWorkerStall(EngineWorkerFault stall) { faults().setStall(std::move(stall)); }

void releaseEngineWorkerStalls() { faults().release(); }

void setEngineWorkerFrameFault(EngineWorkerFrameFault fault) {
  faults().setFrame(std::move(fault));
}

void setEngineWorkerDeadline(std::chrono::milliseconds deadline) { faults().setDeadline(deadline); }

}  // namespace zqv::platform::testing

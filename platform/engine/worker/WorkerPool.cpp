#include "engine/worker/WorkerPool.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <thread>

#include "engine/worker/Protocol.h"
#include "engine/worker/WorkerSlots.h"
#include "internal/Console.h"
#include "internal/Hooks.h"
#include "internal/ThreadSafety.h"
#include "internal/Threads.h"
#include "zqv/engine_worker/start.h"

namespace zqv::engine::worker {
namespace {

constexpr std::size_t kMaxWorkers = 64;
constexpr std::size_t kDefaultMaxWorkers = 16;
constexpr auto kDefaultIdleTime = std::chrono::seconds(5);

// The faults a test installed (internal/Hooks.h), or null.
std::atomic<platform::hooks::PieceFaults*> gFaults{nullptr};

int deadlineMs() {
  platform::hooks::PieceFaults* faults = gFaults.load(std::memory_order_acquire);
  return int(faults != nullptr ? faults->workerDeadline().count()
                               : std::chrono::milliseconds(kWorkerDeadline).count());
}

void logLine(const std::string& text) {
  zqv::platform::consoleWriteLine(zqv::platform::ConsoleKind::kLog, text);
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Descriptors this process may still open under its limit, up to `enough`: a worker takes three
// of them, and the process keeps some for its files, pipes and sockets.
std::size_t freeDescriptors(std::size_t enough) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 1u << 20) {
    return enough;
  }
  std::size_t open = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) open += entry->d_name[0] != '.';
    ::closedir(fds);
    if (open > 0) --open;  // the listing's own descriptor
  } else {
    return enough;
  }
  return open >= limit.rlim_cur ? 0 : std::min<std::size_t>(limit.rlim_cur - open, enough);
}

// The workers that the user's limit of processes (RLIMIT_NPROC, which root is not held to)
// leaves room for. Each worker is four processes (itself, espeak-ng's thread, its voice server
// and the child of a request), and each keeps two threads of this process busy (one that
// synthesises ahead, one that writes), which count too, as do this process's own few.
std::size_t workersForProcessLimit() {
  constexpr std::size_t kPerWorker = 4 + 2;
  constexpr std::size_t kOwnThreads = 6;
  rlimit limit{};
  if (::geteuid() == 0 || ::getrlimit(RLIMIT_NPROC, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1u << 20) {
    return kMaxWorkers;
  }
  const std::size_t processes = std::size_t(limit.rlim_cur);
  return processes <= kOwnThreads + kPerWorker ? 1 : (processes - kOwnThreads) / kPerWorker;
}

// The workers that the limit of this process's address space (RLIMIT_AS) leaves room for, with
// what it holds when first asked: each worker keeps two threads busy, whose stacks take the
// size RLIMIT_STACK gives them, and the audio synthesised ahead for it takes a little more.
// The rest is kept for the process's own work (a quarter, and at least 32 MB).
std::size_t workersForAddressSpace() {
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) {
    return kMaxWorkers;
  }
  rlimit stack{};
  std::size_t stackBytes = std::size_t(8) << 20;
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY &&
      stack.rlim_cur > 0) {
    stackBytes = std::size_t(stack.rlim_cur);
  }
  std::size_t used = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long pages = 0;
    if (std::fscanf(statm, "%lu", &pages) == 1) used = std::size_t(pages) * ::getpagesize();
    std::fclose(statm);
  }
  const std::size_t limit = std::size_t(space.rlim_cur);
  const std::size_t kept = std::max<std::size_t>(limit / 4, std::size_t(32) << 20);
  if (used + kept >= limit) return std::size_t(1);
  const std::size_t perWorker = 2 * stackBytes + (std::size_t(2) << 20);
  return std::max<std::size_t>((limit - used - kept) / perWorker, 1);
}

// Descriptors left for the rest of the process once a worker is started: its files, the sound
// server's sockets, the pipes of a render joined from parts, and a worker started meanwhile.
constexpr std::size_t kDescriptorReserve = 8;
constexpr std::size_t kDescriptorsPerWorker = 3;  // its two sockets and its fork socket or pidfd
// How long the pools keep to fewer workers after the limits stopped one from starting, before
// they try to grow again (processes of the user may have ended meanwhile).
constexpr auto kLimitedFor = std::chrono::seconds(5);
// How often the budget looks at the free slots of the user's budget again, for limit().
constexpr auto kSlotRetry = std::chrono::milliseconds(100);

// The workers of every pool of the process, together: one budget for the limits of the process
// and its user, and for the cores. Each pool may always have one worker; those beyond a pool's
// first start only while the pools hold fewer than limit() together.
class WorkerBudget {
 public:
  // The most workers the pools may hold together now: the pool's size, or fewer for kLimitedFor
  // after the limits kept one from starting or from serving.
  std::size_t limit() {
    MutexLock lock(mutex_);
    // With the workers they hold and those that the user's budget has free slots for (looked at
    // every kSlotRetry at most).
    const std::size_t most = limitLocked();
    if (workers_ == 0 || workers_ >= most) return most;
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextFreeLook_) {
      freeSlots_ = freeWorkerSlots(most - workers_);
      nextFreeLook_ = now + kSlotRetry;
    }
    return std::min(most, workers_ + freeSlots_);
  }
  // Asked before a pool starts a worker (`first`: it has none). True takes a place, which
  // ended() gives back.
  bool mayStart(bool first) {
    MutexLock lock(mutex_);
    if (!first && workers_ >= limitLocked()) return false;
    // A worker beyond a pool's first starts only with a slot of the budget shared with the
    // user's other processes (WorkerSlots.h); the first takes one if one is free, and never
    // waits for one.
    WorkerSlot slot;
    if (!takeWorkerSlot(slot) && !first) return false;
    if (slot.held()) slots_.push_back(std::move(slot));
    ++workers_;
    return true;
  }
  // A worker that mayStart let start has ended, or did not start (`first`: the pool has no
  // other).
  void ended(bool /*first*/) {
    MutexLock lock(mutex_);
    --workers_;
    // The slots are alike: one is given back as soon as the pools hold fewer workers than slots.
    while (slots_.size() > workers_) slots_.pop_back();
  }
  // The limits of the process or its user kept a worker from starting or serving: the pools
  // keep to the workers they hold now, for a while.
  void keepToCurrent() {
    MutexLock lock(mutex_);
    limited_ = true;
    limit_ = std::max<std::size_t>(workers_, 1);
    limitedUntil_ = std::chrono::steady_clock::now() + kLimitedFor;
  }

 private:
  std::size_t limitLocked() ZQV_REQUIRES(mutex_) {
    if (limited_ && std::chrono::steady_clock::now() >= limitedUntil_) limited_ = false;
    return limited_ ? std::min(most_, limit_) : most_;
  }

  Mutex mutex_;
  // The limits as they were when the budget was made, with what the process held then: never
  // more workers than the cores the process may run on, where they would only take turns.
  const std::size_t most_ = std::min(
      {poolSize(), platform::usableCores(), workersForProcessLimit(), workersForAddressSpace()});
  std::size_t workers_ ZQV_GUARDED_BY(mutex_) = 0;
  // The slots of the user's budget that the workers hold, at most one each (a pool's first may
  // hold none).
  std::vector<WorkerSlot> slots_ ZQV_GUARDED_BY(mutex_);
  // The free slots at the last look of limit(), and when it looks again.
  std::size_t freeSlots_ ZQV_GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point nextFreeLook_ ZQV_GUARDED_BY(mutex_);
  bool limited_ ZQV_GUARDED_BY(mutex_) = false;
  std::size_t limit_ ZQV_GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point limitedUntil_ ZQV_GUARDED_BY(mutex_);
};

WorkerBudget& budget() {
  // Never destroyed: the pools use it until the process ends.
  static auto* shared = new WorkerBudget;
  return *shared;
}

// One worker process and its ends of the two sockets.
class Process final : public platform::hooks::WorkerUnderFault {
 public:
  // Starts the program; nothing is read from it yet. The worker lists the voices as soon as it
  // has started (kListVoicesAheadArgument), for the platform and for the workers forked from
  // it. `fork` receives the caller's end of its fork socket.
  static StatusOr<std::unique_ptr<Process>> spawn(const std::string& program,
                                                  const std::string& argument, int* fork);
  // A worker that this process started itself with startWorkerProcess or forkWorkerProcess
  // (its fork socket is not the Process's).
  static std::unique_ptr<Process> adopt(const StartedWorker& started);
  // Waits for the worker's hello: false, with the reason, when it cannot serve.
  Status handshake();
  ~Process() { endWorkerProcess({pid_, fd_, dataFd_, -1, pidfd_}); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool send(Message type, const PayloadWriter& payload) {
    return writeAll(fd_, payload.frame(type));
  }
  // The next frame on the first socket (for requests other than a synthesis).
  FrameReader::Result next(Message& type, std::string& payload) {
    return reader_.next(type, payload, deadlineMs());
  }
  // The next frame of a synthesis's answer: its chunks from the data socket, then its kDone
  // from the first one. `payload` is valid until the next call. A frame of another type on the
  // data socket, or a chunk on the first one, is a fault.
  FrameReader::Result answer(Message& type, std::string_view& payload);
  std::uint32_t newId() { return ++lastId_; }
  int sampleRate() const { return sampleRate_; }
  // Forked from another worker (not spawned): not this process's child.
  bool forked() const { return pidfd_ >= 0; }
  pid_t pid() const override { return pid_; }
  // What a test's fault does to the worker (internal/Hooks.h).
  void insertUnread(const std::string& bytes) override {
    reader_.replaceBuffer(bytes + reader_.unread());
  }
  void insertUnreadData(const std::string& bytes) override {
    data_.replaceBuffer(bytes + data_.unread());
  }
  void appendLastData(std::string bytes) override { lastData_ = std::move(bytes); }
  void stallAnswer() override { stalled_ = true; }

 private:
  Process(pid_t pid, int fd, int dataFd, int pidfd)
      : pid_(pid), fd_(fd), dataFd_(dataFd), pidfd_(pidfd), reader_(fd), data_(dataFd) {}
  pid_t pid_;
  int fd_;
  int dataFd_;  // does not block
  int pidfd_;   // for a worker forked from another, which is not this process's child
  FrameReader reader_;
  FrameReader data_;
  bool ended_ = false;      // the first socket was closed by the worker
  bool dataEnded_ = false;  // the data socket was
  // A frame taken from the first socket, answered once the data socket has nothing before it.
  bool held_ = false;
  Message heldType_{};
  std::string heldPayload_;
  std::string lastData_;
  bool stalled_ = false;
  std::uint32_t lastId_ = 0;
  int sampleRate_ = 0;
};

FrameReader::Result Process::answer(Message& type, std::string_view& payload) {
  using Clock = std::chrono::steady_clock;
  using Result = FrameReader::Result;
  if (stalled_) {
    stalled_ = false;
    platform::hooks::PieceFaults* faults = gFaults.load(std::memory_order_acquire);
    if (faults != nullptr && !faults->waitOutStall(std::chrono::milliseconds(deadlineMs()))) {
      return Result::kTimeout;
    }
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMs());
  for (;;) {
    if (data_.take(type, payload)) {
      return type == Message::kChunk ? Result::kFrame : Result::kFault;
    }
    if (data_.faulted()) return Result::kFault;
    if (held_) {
      // The child's chunks were all written before the worker sent the frame held: they come
      // first, read a frame at a time so that no more than that is held here.
      const Result read = data_.readNow();
      if (read == Result::kFrame) continue;
      if (read == Result::kFault) return read;
      if (read == Result::kEnd) dataEnded_ = true;
      if (!lastData_.empty()) {
        // After whole frames only: a frame cut short for real is as good.
        if (data_.endsWhole()) data_.replaceBuffer(data_.unread() + lastData_);
        lastData_.clear();
        continue;
      }
      // Whatever is left on the data socket is the start of a frame that the child did not
      // finish: it was ended by a crash or a cancel, or the worker broke the protocol.
      held_ = false;
      if (data_.pending()) {
        PayloadReader done(heldPayload_);
        done.u32();
        const auto status = DoneStatus(done.u32());
        if (heldType_ != Message::kDone ||
            (status != DoneStatus::kCrashed && status != DoneStatus::kCancelled)) {
          return Result::kFault;
        }
        data_.dropUnread();
      }
      type = heldType_;
      payload = heldPayload_;
      return type == Message::kChunk ? Result::kFault : Result::kFrame;
    }
    if (reader_.buffered(heldType_, heldPayload_)) {
      held_ = true;
      continue;
    }
    if (reader_.faulted()) return Result::kFault;
    if (ended_) return Result::kEnd;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Result::kTimeout;
    pollfd p[2] = {{fd_, POLLIN, 0}, {dataFd_, POLLIN, 0}};
    const int ready = ::poll(p, dataEnded_ ? 1 : 2, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Result::kFault;
    if (ready == 0) return Result::kTimeout;
    if (!dataEnded_ && p[1].revents != 0) {
      const Result read = data_.readNow();
      if (read == Result::kFault) return read;
      // The worker and its children are gone; the first socket says so.
      if (read == Result::kEnd) dataEnded_ = true;
    }
    if (p[0].revents != 0) {
      const Result read = reader_.readNow();
      if (read == Result::kFault) return read;
      if (read == Result::kEnd) ended_ = true;  // after the frames it has sent
    }
  }
}

StatusOr<std::unique_ptr<Process>> Process::spawn(const std::string& name,
                                                  const std::string& argument, int* fork) {
  const std::string program = workerProgramPath(name);
  if (program.empty()) {
    return Status(StatusCode::kNotFound,
                  "the speech engine worker (" + name + ") is not installed beside the platform");
  }
  StartedWorker started;
  if (const int failed = startWorkerProcess(program.c_str(), true, &started,
                                            argument.empty() ? nullptr : argument.c_str())) {
    return Status::fromErrno(
        failed, "cannot start the speech engine worker " + program + ": " + std::strerror(failed));
  }
  *fork = started.fork;
  return adopt(started);
}

std::unique_ptr<Process> Process::adopt(const StartedWorker& started) {
  return std::unique_ptr<Process>(
      new Process(started.pid, started.socket, started.data, started.pidfd));
}

Status Process::handshake() {
  Message type;
  std::string payload;
  if (next(type, payload) != FrameReader::Result::kFrame || type != Message::kHello) {
    return Status(StatusCode::kUnavailable, "the speech engine worker did not start");
  }
  Hello hello;
  if (!readHello(payload, hello)) {
    return Status(StatusCode::kInternal, "the speech engine worker sent a malformed hello");
  }
  if (hello.version != kProtocolVersion) {
    return Status(StatusCode::kFailedPrecondition,
                  "the speech engine worker speaks another protocol (version " +
                      std::to_string(hello.version) + ", not " + std::to_string(kProtocolVersion) +
                      ")");
  }
  if (hello.sampleRate <= 0) {
    return Status(StatusCode::kUnavailable,
                  hello.error.empty() ? "the speech engine does not work" : hello.error);
  }
  sampleRate_ = hello.sampleRate;
  return {};
}

// How long a worker beyond a pool's first may stay idle before it ends: ZQV_ENGINE_IDLE_SECONDS
// (more than 0, at most 3600), else kDefaultIdleTime.
std::chrono::milliseconds idleTime() {
  static const std::chrono::milliseconds time = [] {
    const char* setting = std::getenv("ZQV_ENGINE_IDLE_SECONDS");
    if (setting != nullptr && *setting != 0) {
      char* end = nullptr;
      const double seconds = std::strtod(setting, &end);
      if (end != nullptr && *end == 0 && seconds > 0 && seconds <= 3600) {
        return std::chrono::milliseconds(std::max<long>(long(seconds * 1000), 1));
      }
      logLine(std::string("ZQV_ENGINE_IDLE_SECONDS must be a number of seconds above 0 and at "
                          "most 3600; \"") +
              setting + "\" is not: workers idle for " + std::to_string(kDefaultIdleTime.count()) +
              " s end");
    }
    return std::chrono::milliseconds(kDefaultIdleTime);
  }();
  return time;
}

// The workers of one worker program. It grows with need: a worker is started when a request
// finds none free, and those beyond the first end once idle for idleTime(). Its first worker is
// spawned; the next ones are forked from a spawned one through its fork socket, with the engine
// set up and the voices listed (one is spawned when no spawned worker is left to fork from).
class Pool {
 public:
  explicit Pool(std::string program) : program_(std::move(program)) {}
  // The argument that the workers started from now on are given.
  void setArgument(std::string argument) {
    MutexLock lock(spawnMutex_);
    argument_ = std::move(argument);
  }
  // A free worker, started when there is none and the budget lets the pool have one more.
  StatusOr<std::unique_ptr<Process>> acquire() {
    UniqueLock lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        std::unique_ptr<Process> p = std::move(idle_.back().process);
        idle_.pop_back();
        return p;
      }
      // The first worker, started ahead, is awaited rather than a second one started.
      if (startingAhead_) {
        cv_.wait(lock.native());
        continue;
      }
      const bool first = live_ == 0;
      if (!first && freeDescriptors(kDescriptorReserve + kDescriptorsPerWorker) <
                        kDescriptorReserve + kDescriptorsPerWorker) {
        // The descriptors left are for the rest of the process: the workers there are will do.
        budget().keepToCurrent();
      }
      if (budget().mayStart(first)) {
        ++live_;
        lock.unlock();
        StatusOr<std::unique_ptr<Process>> p = start(first);
        lock.lock();
        if (p.ok()) {
          workers_.push_back((*p)->pid());
          if (live_ > 1) startIdleEnder();
          return p;
        }
        lostLocked();
        // With other workers running, the limits of the process or its user are what kept this
        // one from starting: the pools keep to those there are, and the request waits for one.
        if (live_ == 0) return p.status();
        budget().keepToCurrent();
        continue;
      }
      // A worker of this pool comes free, or one of another pool ends and leaves room in the
      // budget (which this pool does not hear of: it looks again after a while).
      cv_.wait_for(lock.native(), std::chrono::milliseconds(100));
    }
  }
  // For a worker that could not start a process for a request (the limits are reached): with
  // other workers running it is ended, which leaves room for the others' requests, and the pools
  // keep to those; the only worker is kept. The request is then tried again.
  void overLimits(std::unique_ptr<Process> p) {
    UniqueLock lock(mutex_);
    if (live_ > 1) {
      lock.unlock();
      end(std::move(p));
      lock.lock();
    } else {
      idle_.push_back({std::move(p), Clock::now()});
    }
    budget().keepToCurrent();
    cv_.notify_one();
  }
  // Starts the first worker on a thread of its own, which waits for its hello and then gives it
  // to the idle ones; nothing when a worker was started already. `started`, when given, is that
  // worker, already started by this process, and `fork` its fork socket; both are ended when a
  // worker was started before.
  void startFirstAhead(std::unique_ptr<Process> started = nullptr, int fork = -1) {
    {
      MutexLock lock(mutex_);
      if (spawnedAny_ || !budget().mayStart(true)) {
        if (fork >= 0) ::close(fork);
        return;
      }
      spawnedAny_ = true;
      startingAhead_ = true;
      ++live_;
    }
    auto held = std::make_shared<std::unique_ptr<Process>>(std::move(started));
    const bool running =
        platform::startDetachedThread("the engine pool's first worker thread", [this, held, fork] {
          std::unique_ptr<Process> p = std::move(*held);
          if (!p) {
            StatusOr<std::unique_ptr<Process>> spawned = spawn();
            if (spawned.ok()) p = std::move(*spawned);
          } else if (!p->handshake().ok()) {
            p.reset();
            if (fork >= 0) ::close(fork);
          } else {
            keepForkSocket(fork);
          }
          MutexLock lock(mutex_);
          startingAhead_ = false;
          // One that failed is started again, and its failure reported, when speech asks for it.
          if (p) {
            workers_.push_back(p->pid());
            idle_.push_back({std::move(p), Clock::now()});
          } else {
            lostLocked();
          }
          cv_.notify_all();
        }).ok();
    if (!running) {
      // No thread to start it ahead: the first request starts the first worker itself (a worker
      // started already is ended).
      held->reset();
      if (fork >= 0) ::close(fork);
      MutexLock lock(mutex_);
      spawnedAny_ = false;
      startingAhead_ = false;
      lostLocked();
      cv_.notify_all();
    }
  }
  // Gives a worker back for the next request.
  void release(std::unique_ptr<Process> p) {
    MutexLock lock(mutex_);
    idle_.push_back({std::move(p), Clock::now()});
    cv_.notify_one();
    idleCv_.notify_one();
  }
  // Ends a worker that failed; a fresh one is started when needed.
  void discard(std::unique_ptr<Process> p) { end(std::move(p)); }
  std::vector<pid_t> workers() {
    MutexLock lock(mutex_);
    return workers_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::unique_ptr<Process> process;
    Clock::time_point since;
  };

  // Ends a worker of the pool (without the lock, since it waits until the worker has ended) and
  // then forgets it, so that the workers the pool names have not ended.
  void end(std::unique_ptr<Process> p) ZQV_EXCLUDES(mutex_) {
    const pid_t pid = p->pid();
    p.reset();
    MutexLock lock(mutex_);
    forget(pid);
    lostLocked();
    cv_.notify_one();
  }
  // A worker started and not ended is gone.
  void lostLocked() ZQV_REQUIRES(mutex_) {
    --live_;
    budget().ended(live_ == 0);
  }
  void forget(pid_t pid) ZQV_REQUIRES(mutex_) {
    workers_.erase(std::remove(workers_.begin(), workers_.end(), pid), workers_.end());
  }

  // A new worker: the first is spawned; the others are forked from a spawned one while there
  // is one to fork from.
  StatusOr<std::unique_ptr<Process>> start(bool first) {
    if (!first) {
      std::optional<StatusOr<std::unique_ptr<Process>>> forked = forkOne();
      if (forked) return std::move(*forked);
    }
    return spawn();
  }

  // A worker forked from the spawned one whose fork socket the pool holds; nothing when there is
  // none, or it is gone.
  std::optional<StatusOr<std::unique_ptr<Process>>> forkOne() {
    UniqueLock lock(forkMutex_);  // one request at a time on the fork socket
    if (fork_ < 0) return std::nullopt;
    StartedWorker started;
    const int failed = forkWorkerProcess(fork_, deadlineMs(), &started);
    if (failed == ENOTCONN) {
      ::close(fork_);
      fork_ = -1;
      return std::nullopt;
    }
    lock.unlock();
    if (failed != 0) {
      return Status::fromErrno(
          failed, "cannot start a speech engine worker: " + std::string(std::strerror(failed)));
    }
    std::unique_ptr<Process> p = Process::adopt(started);
    if (Status hello = p->handshake(); !hello.ok()) return hello;
    return p;
  }

  // The fork socket of a worker spawned, for the workers forked next; the pool keeps one.
  void keepForkSocket(int fork) {
    if (fork < 0) return;
    MutexLock lock(forkMutex_);
    if (fork_ < 0) {
      fork_ = fork;
    } else {
      ::close(fork);
    }
  }

  // Starts a worker on the pool's own thread, which lives as long as the process: a worker
  // ends when the thread that started it ends, and the threads that ask for workers may not live
  // that long. The worker's hello is awaited here, on the asking thread, so that workers asked
  // for at once start at once: the pool's thread only spawns them.
  StatusOr<std::unique_ptr<Process>> spawn() {
    UniqueLock lock(spawnMutex_);
    if (!spawnerRunning_) {
      const Status started =
          platform::startDetachedThread("the engine pool's thread", [this] { spawnLoop(); });
      if (!started.ok()) {
        return Status(started.code(),
                      "cannot start the speech engine worker: " + started.message());
      }
      spawnerRunning_ = true;
    }
    SpawnRequest request;
    spawnQueue_.push_back(&request);
    spawnCv_.notify_all();
    spawnCv_.wait(lock.native(), [&] { return request.done; });
    lock.unlock();
    if (!request.process.ok()) return request.process.status();
    if (Status hello = (*request.process)->handshake(); !hello.ok()) {
      if (request.fork >= 0) ::close(request.fork);
      return hello;
    }
    keepForkSocket(request.fork);
    return std::move(*request.process);
  }

  struct SpawnRequest {
    StatusOr<std::unique_ptr<Process>> process = Status(StatusCode::kInternal, "not spawned");
    int fork = -1;
    bool done = false;
  };
  void spawnLoop() {
    UniqueLock lock(spawnMutex_);
    for (;;) {
      while (spawnQueue_.empty()) spawnCv_.wait(lock.native());
      SpawnRequest* request = spawnQueue_.front();
      spawnQueue_.pop_front();
      const std::string argument = argument_;
      lock.unlock();
      int fork = -1;
      StatusOr<std::unique_ptr<Process>> process = Process::spawn(program_, argument, &fork);
      lock.lock();
      request->process = std::move(process);
      request->fork = fork;
      request->done = true;
      spawnCv_.notify_all();
    }
  }

  // Starts the thread that ends the workers idle for idleTime(), once the pool has a second.
  // Without it (no thread could be started) the pool keeps its workers.
  void startIdleEnder() ZQV_REQUIRES(mutex_) {
    if (idleEnderRunning_) return;
    idleEnderRunning_ =
        platform::startDetachedThread("the engine pool's idle thread", [this] { endIdle(); }).ok();
  }
  // Ends the forked worker idle the longest once it has been idle for idleTime(), while the pool
  // has another: the spawned ones stay, to fork from.
  void endIdle() {
    UniqueLock lock(mutex_);
    for (;;) {
      auto oldest = idle_.end();
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (live_ > 1 && it->process->forked() &&
            (oldest == idle_.end() || it->since < oldest->since)) {
          oldest = it;
        }
      }
      if (oldest == idle_.end()) {
        idleCv_.wait(lock.native());
        continue;
      }
      const Clock::time_point due = oldest->since + idleTime();
      if (Clock::now() < due) {
        idleCv_.wait_until(lock.native(), due);
        continue;
      }
      std::unique_ptr<Process> p = std::move(oldest->process);
      idle_.erase(oldest);
      lock.unlock();
      end(std::move(p));
      lock.lock();
    }
  }

  const std::string program_;
  Mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;  // a worker came idle
  std::vector<Idle> idle_ ZQV_GUARDED_BY(mutex_);
  // Workers started and not discarded, idle or busy, and their process ids.
  std::size_t live_ ZQV_GUARDED_BY(mutex_) = 0;
  std::vector<pid_t> workers_ ZQV_GUARDED_BY(mutex_);
  bool spawnedAny_ ZQV_GUARDED_BY(mutex_) = false;
  bool startingAhead_ ZQV_GUARDED_BY(mutex_) = false;
  bool idleEnderRunning_ ZQV_GUARDED_BY(mutex_) = false;  // its thread, never ended

  Mutex forkMutex_;
  int fork_ ZQV_GUARDED_BY(forkMutex_) = -1;  // the fork socket of a spawned worker

  Mutex spawnMutex_;  // also guards the requests in the queue
  std::condition_variable spawnCv_;
  std::deque<SpawnRequest*> spawnQueue_ ZQV_GUARDED_BY(spawnMutex_);
  bool spawnerRunning_ ZQV_GUARDED_BY(spawnMutex_) = false;  // its thread, never ended
  std::string argument_ ZQV_GUARDED_BY(spawnMutex_);
};

// Each worker program's pool, made when first asked for.
Pool& pool(std::string_view program) {
  // Never destroyed: workers end when their socket closes with the process.
  static Mutex mutex;
  static auto* pools = new std::vector<std::unique_ptr<Pool>>;
  static auto* names = new std::vector<std::string>;
  MutexLock lock(mutex);
  for (std::size_t i = 0; i < names->size(); ++i) {
    if ((*names)[i] == program) return *(*pools)[i];
  }
  names->emplace_back(program);
  pools->push_back(std::make_unique<Pool>(std::string(program)));
  return *pools->back();
}

// A request that a worker could not serve for the limits (DoneStatus::kNoResources) is tried
// again, after a short wait, this many times (a second in all) before it fails.
constexpr int kMaxLimitWaits = 50;
void waitForLimits() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// The reason a frame of a request's answer is refused: the worker broke the protocol.
constexpr const char* kProtocolBroken = "the speech engine worker broke the protocol";
// The reason a request fails when its worker gave no sign of life for the deadline.
constexpr const char* kNoAnswer = "the speech engine worker did not answer in time";
constexpr const char* kWorkerEnded = "the speech engine worker ended";

// Runs one request that answers with one frame of `answer` type before kDone: that frame's
// payload.
StatusOr<std::string> simpleRequest(Pool& pool, Message request, PayloadWriter body,
                                    Message answer) {
  int limitWaits = 0;
  Status error;
  std::string payload;
  for (int attempt = 0; attempt < 2; ++attempt) {
    StatusOr<std::unique_ptr<Process>> acquired = pool.acquire();
    if (!acquired.ok()) return acquired.status();
    std::unique_ptr<Process> p = std::move(*acquired);
    const std::uint32_t id = p->newId();
    PayloadWriter w;
    w.u32(id);
    const std::string_view rest = body.payload();
    w.raw(rest.data(), rest.size());
    if (!p->send(request, w)) {
      pool.discard(std::move(p));
      error = Status(StatusCode::kUnavailable, "the speech engine worker went away");
      continue;
    }
    bool got = false;
    for (;;) {
      Message type;
      std::string frame;
      const FrameReader::Result result = p->next(type, frame);
      if (result != FrameReader::Result::kFrame) {
        pool.discard(std::move(p));
        error = result == FrameReader::Result::kFault
                    ? Status(StatusCode::kInternal, kProtocolBroken)
                    : Status(StatusCode::kUnavailable, "the speech engine worker went away");
        break;
      }
      PayloadReader r(frame);
      const std::uint32_t answerId = r.u32();
      if (r.ok() && answerId != id) continue;
      if (type == answer && r.ok()) {
        payload = frame.substr(4);
        got = true;
        continue;
      }
      const auto status = DoneStatus(r.u32());
      std::string message = r.str();
      if (type != Message::kDone || !r.ok()) {
        pool.discard(std::move(p));
        error = Status(StatusCode::kInternal, kProtocolBroken);
        break;
      }
      error = Status(status == DoneStatus::kNoResources ? StatusCode::kResourceExhausted
                                                        : StatusCode::kInternal,
                     std::move(message));
      if (status == DoneStatus::kNoResources && limitWaits++ < kMaxLimitWaits) {
        pool.overLimits(std::move(p));
        waitForLimits();
        --attempt;
        break;
      }
      pool.release(std::move(p));
      if (status == DoneStatus::kOk && got) return payload;
      if (status != DoneStatus::kCrashed) return error;
      break;
    }
  }
  return error;
}

// One piece synthesised on the pool's workers: its attempts (a second one after a failure),
// each on a worker, and what the earlier ones delivered already, which a retry gives the same
// and goes on after.
class PieceSynthesis {
 public:
  PieceSynthesis(Pool& workers, const VoiceChoice& voice, const SynthParams& params,
                 std::string_view input, bool ssml, bool phonemes, SynthOutput& out)
      : workers_(workers),
        voice_(voice),
        params_(params),
        input_(input),
        ssml_(ssml),
        phonemes_(phonemes),
        out_(out) {}

  // The worker in `p` is the caller's to give back to the pool if an exception leaves it there.
  Status run(std::unique_ptr<Process>& p) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      StatusOr<std::unique_ptr<Process>> acquired = workers_.acquire();
      if (!acquired.ok()) return acquired.status();
      p = std::move(*acquired);
      const Step step = attemptOn(p);
      if (step == Step::kFinished) return result_;
      // Stopped meanwhile (while the worker hung, say): nothing of the piece is made again.
      if (!out_.wanted()) return {};
      if (step == Step::kNotCounted) --attempt;
    }
    return Status(StatusCode::kInternal,
                  "the speech engine failed twice on this text: " + lastError_);
  }

 private:
  // How an attempt ended: the piece is finished (result_), or it is tried again, as a second
  // attempt or as one that does not count (a worker that died while idle, or could not serve
  // it for the limits).
  enum class Step { kFinished, kRetry, kNotCounted };

  Step attemptOn(std::unique_ptr<Process>& p) {
    const std::uint32_t id = p->newId();
    if (!p->send(Message::kSynthesize, request(id))) {
      workers_.discard(std::move(p));
      lastError_ = "the speech engine worker went away";
      return ++idleDeaths_ <= int(kMaxWorkers) ? Step::kNotCounted : Step::kRetry;
    }
    platform::hooks::PieceFaults* faults = gFaults.load(std::memory_order_acquire);
    const std::unique_ptr<platform::hooks::PieceFault> fault =
        faults != nullptr ? faults->attempt(input_) : nullptr;
    eventsSeen_ = 0;
    samplesSeen_ = 0;
    stopped_ = false;
    for (;;) {
      Message type;
      std::string_view frame;
      const FrameReader::Result read = p->answer(type, frame);
      if (read != FrameReader::Result::kFrame) {
        return workerFailed(p, read == FrameReader::Result::kTimeout ? kNoAnswer
                               : read == FrameReader::Result::kFault ? kProtocolBroken
                                                                     : kWorkerEnded);
      }
      PayloadReader r(frame);
      const std::uint32_t answerId = r.u32();
      // No id, or a type that is no answer to a piece.
      if (!r.ok() || (type != Message::kChunk && type != Message::kDone)) {
        return workerFailed(p, kProtocolBroken);
      }
      if (answerId != id) continue;  // the end of a request cancelled earlier
      if (type == Message::kDone) return done(p, r);
      if (stopped_) continue;
      if (!deliverChunk(r)) {
        lastError_ = std::string(kProtocolBroken) + " (a malformed chunk)";
        workers_.discard(std::move(p));
        return Step::kRetry;
      }
      if (fault && fault->afterChunk(*p, id, stopped_)) {
        // A test's fault killed the worker here: what it sent beyond is not read.
        lastError_ = kWorkerEnded;
        workers_.discard(std::move(p));
        return Step::kRetry;
      }
      if (stopped_ && !p->send(Message::kCancel, PayloadWriter().u32(id))) {
        workers_.discard(std::move(p));
        return finished({});
      }
    }
  }

  PayloadWriter request(std::uint32_t id) const {
    PayloadWriter w;
    w.u32(id)
        .str(voice_.identifier)
        .str(voice_.variant)
        .i32(params_.rateWordsPerMinute)
        .i32(params_.volumePercent)
        .i32(params_.pitch)
        .i32(params_.pitchRange)
        .u32((ssml_ ? kFlagSsml : 0) | (phonemes_ ? kFlagPhonemes : 0) |
             (params_.startsUtterance ? kFlagStartsUtterance : 0) |
             (params_.pauseAtEnd ? 0 : kFlagNoEndPause))
        .str(input_);
    return w;
  }

  // The worker failed while answering (`error`): it is ended, and the piece tried again.
  Step workerFailed(std::unique_ptr<Process>& p, const char* error) {
    workers_.discard(std::move(p));
    // Stopped by the output: the piece is over, however its worker ends (one that hangs does
    // not answer the cancel either); nothing of it is made again.
    if (stopped_) return finished({});
    lastError_ = error;
    return Step::kRetry;
  }

  Step finished(Status result) {
    result_ = std::move(result);
    return Step::kFinished;
  }

  // The kDone of the attempt's request, its id read.
  Step done(std::unique_ptr<Process>& p, PayloadReader& r) {
    const auto status = DoneStatus(r.u32());
    const std::string message = r.str();
    if (!r.ok()) return workerFailed(p, kProtocolBroken);
    if (!stopped_ && status == DoneStatus::kNoResources && limitWaits_++ < kMaxLimitWaits) {
      // Nothing of the piece was made: it is made again on a worker that can.
      workers_.overLimits(std::move(p));
      waitForLimits();
      lastError_ = message;
      return Step::kNotCounted;
    }
    workers_.release(std::move(p));
    if (stopped_ || status == DoneStatus::kOk || status == DoneStatus::kCancelled) {
      return finished({});
    }
    if (status == DoneStatus::kEngineError) {
      return finished(Status(StatusCode::kInternal, message));
    }
    if (status == DoneStatus::kNoResources) {
      return finished(Status(StatusCode::kResourceExhausted, message));
    }
    lastError_ = message;
    return Step::kRetry;
  }

  // Gives `out` what of a kChunk (its id read) an earlier attempt did not deliver, until it asks
  // to stop (stopped_). False when the chunk is malformed.
  bool deliverChunk(PayloadReader& r) {
    const std::uint32_t events = r.u32();
    for (std::uint32_t i = 0; i < events && !stopped_; ++i) {
      SynthEvent e;
      e.kind = SynthEvent::Kind(std::min<std::uint32_t>(r.u32(), 3));
      e.frame = r.u64();
      e.textPosition = r.u32();
      e.length = r.u32();
      e.name = r.str();
      if (!r.ok()) break;
      if (eventsSeen_++ < deliveredEvents_) continue;
      ++deliveredEvents_;
      if (!out_.event(e)) stopped_ = true;
    }
    const std::uint32_t count = stopped_ ? 0 : r.u32();
    std::string_view bytes = r.raw(std::size_t(count) * sizeof(std::int16_t));
    if (!r.ok()) return false;
    if (stopped_ || count == 0) return true;
    // The samples may lie at any byte of the frame: copied to be aligned.
    if (samples_.size() < count) samples_.resize(count);
    std::memcpy(samples_.data(), bytes.data(), bytes.size());
    const std::uint64_t skip =
        deliveredSamples_ > samplesSeen_
            ? std::min<std::uint64_t>(deliveredSamples_ - samplesSeen_, count)
            : 0;
    samplesSeen_ += count;
    if (skip < count) {
      deliveredSamples_ += count - skip;
      if (!out_.samples(samples_.data() + skip, std::size_t(count - skip))) stopped_ = true;
    }
    return true;
  }

  Pool& workers_;
  const VoiceChoice& voice_;
  const SynthParams& params_;
  const std::string_view input_;
  const bool ssml_;
  const bool phonemes_;
  SynthOutput& out_;
  Status result_;
  std::string lastError_;
  // What earlier attempts delivered already.
  std::uint64_t deliveredEvents_ = 0;
  std::uint64_t deliveredSamples_ = 0;
  // A worker that died while idle does not count as a failure of the piece, nor one that could
  // not serve it for the limits.
  int idleDeaths_ = 0;
  int limitWaits_ = 0;
  // The attempt's: what it got so far, and whether the output asked to stop.
  std::uint64_t eventsSeen_ = 0;
  std::uint64_t samplesSeen_ = 0;
  bool stopped_ = false;
  std::vector<std::int16_t> samples_;
};

}  // namespace

std::string workerProgramPath(std::string_view program) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&workerProgramPath), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved) == nullptr) return {};
  std::string library(resolved);
  const std::string folder = library.substr(0, library.rfind('/'));
  // lib/ and lib/<multiarch>/ both have libexec/ beside them.
  for (const char* relative : {"/../libexec/zqv/", "/../../libexec/zqv/"}) {
    const std::string candidate = folder + relative + std::string(program);
    if (isExecutable(candidate)) return candidate;
  }
  return {};
}

std::size_t poolSize() {
  static const std::size_t size = [] {
    const char* setting = std::getenv("ZQV_ENGINE_WORKERS");
    if (setting != nullptr && *setting != 0) {
      char* end = nullptr;
      const long value = std::strtol(setting, &end, 10);
      if (end != nullptr && *end == 0 && value >= 1 && value <= long(kMaxWorkers)) {
        return std::size_t(value);
      }
      logLine(std::string("ZQV_ENGINE_WORKERS must be a number from 1 to ") +
              std::to_string(kMaxWorkers) + "; \"" + setting +
              "\" is not: as many as the cores this process may run on are used");
    }
    return std::clamp<std::size_t>(platform::usableCores(), 1, kDefaultMaxWorkers);
  }();
  return size;
}

std::size_t poolLimit(std::string_view) { return budget().limit(); }

StatusOr<int> poolHello(std::string_view program) {
  Pool& workers = pool(program);
  StatusOr<std::unique_ptr<Process>> p = workers.acquire();
  if (!p.ok()) return p.status();
  const int rate = (*p)->sampleRate();
  workers.release(std::move(*p));
  return rate;
}

void setPoolArgument(std::string_view program, std::string argument) {
  pool(program).setArgument(std::move(argument));
}

void poolStartFirstWorker() { pool(kEspeakWorker).startFirstAhead(); }

std::vector<pid_t> poolWorkers(std::string_view program) { return pool(program).workers(); }

void poolStartFirstWorker(const StartedWorker& started) {
  // Only a worker that runs the program the pool would start is the pool's: what the process
  // runs is what the system says it runs (a program replaced or removed since reads otherwise).
  char runs[PATH_MAX];
  char own[PATH_MAX];
  const std::string exe = "/proc/" + std::to_string(started.pid) + "/exe";
  const ssize_t length = ::readlink(exe.c_str(), runs, sizeof runs - 1);
  const std::string expected = workerProgramPath(kEspeakWorker);
  std::unique_ptr<Process> p = Process::adopt(started);
  int fork = started.fork;
  if (length <= 0 || expected.empty() || ::realpath(expected.c_str(), own) == nullptr ||
      std::string_view(runs, std::size_t(length)) != own) {
    p.reset();
    if (fork >= 0) ::close(fork);
    fork = -1;
  }
  pool(kEspeakWorker).startFirstAhead(std::move(p), fork);
}

StatusOr<std::vector<EngineVoice>> poolListVoices(std::string_view program) {
  StatusOr<std::string> payload =
      simpleRequest(pool(program), Message::kListVoices, PayloadWriter(), Message::kVoices);
  if (!payload.ok()) return payload.status();
  std::vector<EngineVoice> voices;
  PayloadReader r(*payload);
  const std::uint32_t count = r.u32();
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    EngineVoice v;
    v.identifier = r.str();
    v.name = r.str();
    v.gender = r.i32();
    const std::uint32_t languages = r.u32();
    for (std::uint32_t k = 0; k < languages && r.ok(); ++k) {
      v.priorities.push_back(r.i32());
      v.languages.push_back(r.str());
    }
    if (r.ok()) voices.push_back(std::move(v));
  }
  if (!r.ok())
    return Status(StatusCode::kInternal, "the speech engine worker sent a malformed voice list");
  return voices;
}

std::string poolPhonemes(const VoiceChoice& voice, std::string_view input, bool ssml, bool phonemes,
                         PhonemeNotation notation, std::string_view program) {
  PayloadWriter body;
  body.str(voice.identifier)
      .str(voice.variant)
      .u32((ssml ? kFlagSsml : 0) | (phonemes ? kFlagPhonemes : 0))
      .str(input)
      .u32(notation == PhonemeNotation::kIpa ? kPhonemesIpa : kPhonemesEspeak);
  StatusOr<std::string> payload =
      simpleRequest(pool(program), Message::kPhonemes, body, Message::kPhonemeText);
  if (!payload.ok()) return {};
  return PayloadReader(*payload).str();
}

Status poolSynthesize(const VoiceChoice& voice, const SynthParams& params, std::string_view input,
                      bool ssml, bool phonemes, SynthOutput& out, std::string_view program) {
  Pool& workers = pool(program);
  std::unique_ptr<Process> p;
  try {
    return PieceSynthesis(workers, voice, params, input, ssml, phonemes, out).run(p);
  } catch (const std::bad_alloc&) {
    // Out of memory for the output (or in `out`): the worker held, its answer not read to its
    // end, is ended, and the pool counts it as gone; the caller sees the failure.
    if (p) workers.discard(std::move(p));
    return Status(StatusCode::kUnavailable, "out of memory while synthesising");
  }
}

}  // namespace zqv::engine::worker

namespace zqv::platform::hooks {

void setPieceFaults(PieceFaults* faults) {
  engine::worker::gFaults.store(faults, std::memory_order_release);
}

}  // namespace zqv::platform::hooks

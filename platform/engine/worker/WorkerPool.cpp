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
#include "internal/Console.h"
#include "internal/ThreadSafety.h"
#include "internal/Threads.h"
#include "zqv/engine_worker_start.h"

namespace zqv::engine::worker {
namespace {

constexpr std::size_t kMaxWorkers = 64;
constexpr std::size_t kDefaultMaxWorkers = 16;
constexpr int kDeadlineMs = int(std::chrono::milliseconds(kWorkerDeadline).count());
std::atomic<int> gDeadlineMs{kDeadlineMs};

void logLine(const std::string& text) {
  zqv::platform::consoleWriteLine(zqv::platform::ConsoleKind::kLog, text);
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Descriptors this process may still open under its limit, up to `enough`: a worker takes two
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
  static const std::size_t workers = [] {
    constexpr std::size_t kPerWorker = 4 + 2;
    constexpr std::size_t kOwnThreads = 6;
    rlimit limit{};
    if (::geteuid() == 0 || ::getrlimit(RLIMIT_NPROC, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1u << 20) {
      return kMaxWorkers;
    }
    const std::size_t processes = std::size_t(limit.rlim_cur);
    return processes <= kOwnThreads + kPerWorker ? 1 : (processes - kOwnThreads) / kPerWorker;
  }();
  return workers;
}

// The workers that the limit of this process's address space (RLIMIT_AS) leaves room for, with
// what it holds when first asked: each worker keeps two threads busy, whose stacks take the
// size RLIMIT_STACK gives them, and the audio synthesised ahead for it takes a little more.
// The rest is kept for the process's own work (a quarter, and at least 32 MB).
std::size_t workersForAddressSpace() {
  static const std::size_t workers = [] {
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
  }();
  return workers;
}

// Descriptors left for the rest of the process once a worker is started: its files, the sound
// server's sockets, the pipes of a render joined from parts, and a worker started meanwhile.
constexpr std::size_t kDescriptorReserve = 8;
constexpr std::size_t kDescriptorsPerWorker = 2;
// How long the pool keeps to fewer workers after the limits stopped one from starting, before
// it tries to grow again (processes of the user may have ended meanwhile).
constexpr auto kLimitedFor = std::chrono::seconds(5);

// For tests: waits while a stall holds; true when the test released it, false at the deadline.
bool waitOutStall();

// One worker process and its ends of the two sockets.
class Process {
 public:
  // Starts the program; nothing is read from it yet. With `listVoices`, the worker lists the
  // voices as soon as it has started (kListVoicesAheadArgument).
  static StatusOr<std::unique_ptr<Process>> spawn(const std::string& program,
                                                  const std::string& argument, bool listVoices);
  // A worker that this process started itself with startWorkerProcess.
  static std::unique_ptr<Process> adopt(const StartedWorker& started);
  // Waits for the worker's hello: false, with the reason, when it cannot serve.
  Status handshake();
  ~Process() { endWorkerProcess({pid_, fd_, dataFd_}); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool send(Message type, const PayloadWriter& payload) {
    return writeAll(fd_, payload.frame(type));
  }
  // The next frame on the first socket (for requests other than a synthesis).
  FrameReader::Result next(Message& type, std::string& payload) {
    return reader_.next(type, payload, gDeadlineMs.load(std::memory_order_relaxed));
  }
  // The next frame of a synthesis's answer: its chunks from the data socket, then its kDone
  // from the first one. `payload` is valid until the next call. A frame of another type on the
  // data socket, or a chunk on the first one, is a fault.
  FrameReader::Result answer(Message& type, std::string_view& payload);
  std::uint32_t newId() { return ++lastId_; }
  // For tests: `bytes` as if the worker had sent them on the first socket, or on the data one,
  // before what was read and not yet taken.
  void insertUnread(const std::string& bytes) { reader_.replaceBuffer(bytes + reader_.unread()); }
  void insertUnreadData(const std::string& bytes) { data_.replaceBuffer(bytes + data_.unread()); }
  // For tests: `bytes` as if the request's child had written them last before it ended.
  void appendLastData(std::string bytes) { lastData_ = std::move(bytes); }
  // For tests: nothing more is read from the worker, whatever it sends, until the test releases
  // the stall (answer goes on as if nothing had happened) or the deadline passes (it times out).
  void stallAnswer() { stalled_ = true; }
  int sampleRate() const { return sampleRate_; }
  pid_t pid() const { return pid_; }

 private:
  Process(pid_t pid, int fd, int dataFd)
      : pid_(pid), fd_(fd), dataFd_(dataFd), reader_(fd), data_(dataFd) {}
  pid_t pid_;
  int fd_;
  int dataFd_;  // does not block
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
    if (!waitOutStall()) return Result::kTimeout;
  }
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(gDeadlineMs.load(std::memory_order_relaxed));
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
                                                  const std::string& argument, bool listVoices) {
  const std::string program = workerProgramPath(name);
  if (program.empty()) {
    return Status(StatusCode::kNotFound,
                  "the speech engine worker (" + name + ") is not installed beside the platform");
  }
  StartedWorker started;
  if (const int failed = startWorkerProcess(program.c_str(), listVoices, &started,
                                            argument.empty() ? nullptr : argument.c_str())) {
    return Status::fromErrno(
        failed, "cannot start the speech engine worker " + program + ": " + std::strerror(failed));
  }
  return adopt(started);
}

std::unique_ptr<Process> Process::adopt(const StartedWorker& started) {
  return std::unique_ptr<Process>(new Process(started.pid, started.socket, started.data));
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

class Pool {
 public:
  explicit Pool(std::string program) : program_(std::move(program)) {}
  // The argument that the workers started from now on are given.
  void setArgument(std::string argument) {
    MutexLock lock(spawnMutex_);
    argument_ = std::move(argument);
  }
  // A free worker, started when there is none and the pool is not full.
  StatusOr<std::unique_ptr<Process>> acquire() {
    UniqueLock lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        std::unique_ptr<Process> p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
      // The first worker, started ahead, is awaited rather than a second one started.
      if (startingAhead_) {
        cv_.wait(lock.native());
        continue;
      }
      if (live_ < limitLocked() && live_ > 0 &&
          freeDescriptors(kDescriptorReserve + kDescriptorsPerWorker) <
              kDescriptorReserve + kDescriptorsPerWorker) {
        // The descriptors left are for the rest of the process: the workers there are will do.
        limitTo(live_);
      }
      if (live_ < limitLocked()) {
        ++live_;
        // The first worker is the one asked for the voice list, right after its hello.
        const bool first = !spawnedAny_;
        spawnedAny_ = true;
        lock.unlock();
        StatusOr<std::unique_ptr<Process>> p = spawn(first);
        lock.lock();
        if (p.ok()) return p;
        --live_;
        cv_.notify_one();
        // With other workers running, the limits of the process or its user are what kept this
        // one from starting: the pool keeps to those there are, and the request waits for one.
        if (live_ == 0) return p.status();
        limitTo(live_);
        continue;
      }
      cv_.wait(lock.native());
    }
  }
  // For a worker that could not start a process for a request (the limits are reached): with
  // other workers running it is ended, which leaves room for the others' requests, and the pool
  // keeps to those; the only worker is kept. The request is then tried again.
  void overLimits(std::unique_ptr<Process> p) {
    UniqueLock lock(mutex_);
    if (live_ > 1) {
      lock.unlock();
      p.reset();
      lock.lock();
      --live_;
    } else {
      idle_.push_back(std::move(p));
    }
    limitTo(live_);
    cv_.notify_one();
  }
  std::size_t limit() {
    MutexLock lock(mutex_);
    return limitLocked();
  }
  // Starts the first worker on a thread of its own, which waits for its hello and then gives it
  // to the idle ones; nothing when a worker was started already. `started`, when given, is that
  // worker, already started by this process; it is ended when a worker was started before.
  void startFirstAhead(std::unique_ptr<Process> started = nullptr) {
    {
      MutexLock lock(mutex_);
      if (spawnedAny_) return;
      spawnedAny_ = true;
      startingAhead_ = true;
      ++live_;
    }
    auto held = std::make_shared<std::unique_ptr<Process>>(std::move(started));
    const bool running =
        platform::startDetachedThread("the engine pool's first worker thread", [this, held] {
          std::unique_ptr<Process> p = std::move(*held);
          if (!p) {
            StatusOr<std::unique_ptr<Process>> spawned = spawn(true);
            if (spawned.ok()) p = std::move(*spawned);
          } else if (!p->handshake().ok()) {
            p.reset();
          }
          MutexLock lock(mutex_);
          startingAhead_ = false;
          // One that failed is started again, and its failure reported, when speech asks for it.
          if (p) {
            idle_.push_back(std::move(p));
          } else {
            --live_;
          }
          cv_.notify_all();
        }).ok();
    if (!running) {
      // No thread to start it ahead: the first request starts the first worker itself (a worker
      // started already is ended).
      held->reset();
      MutexLock lock(mutex_);
      spawnedAny_ = false;
      startingAhead_ = false;
      --live_;
      cv_.notify_all();
    }
  }
  // Gives a worker back for the next request.
  void release(std::unique_ptr<Process> p) {
    MutexLock lock(mutex_);
    idle_.push_back(std::move(p));
    cv_.notify_one();
  }
  // Ends a worker that failed; a fresh one is started when needed.
  void discard(std::unique_ptr<Process> p) {
    p.reset();
    MutexLock lock(mutex_);
    --live_;
    cv_.notify_one();
  }

 private:
  // Starts a worker on the pool's own thread, which lives as long as the process: a worker
  // ends when the thread that started it ends, and the threads that ask for workers may not live
  // that long. The worker's hello is awaited here, on the asking thread, so that workers asked
  // for at once start at once: the pool's thread only spawns them.
  StatusOr<std::unique_ptr<Process>> spawn(bool listVoices) {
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
    request.listVoices = listVoices;
    spawnQueue_.push_back(&request);
    spawnCv_.notify_all();
    spawnCv_.wait(lock.native(), [&] { return request.done; });
    lock.unlock();
    if (!request.process.ok()) return request.process.status();
    if (Status hello = (*request.process)->handshake(); !hello.ok()) return hello;
    return std::move(*request.process);
  }

 private:
  struct SpawnRequest {
    StatusOr<std::unique_ptr<Process>> process = Status(StatusCode::kInternal, "not spawned");
    bool listVoices = false;
    bool done = false;
  };
  void spawnLoop() {
    UniqueLock lock(spawnMutex_);
    for (;;) {
      while (spawnQueue_.empty()) spawnCv_.wait(lock.native());
      SpawnRequest* request = spawnQueue_.front();
      spawnQueue_.pop_front();
      const bool listVoices = request->listVoices;
      const std::string argument = argument_;
      lock.unlock();
      StatusOr<std::unique_ptr<Process>> process = Process::spawn(program_, argument, listVoices);
      lock.lock();
      request->process = std::move(process);
      request->done = true;
      spawnCv_.notify_all();
    }
  }

  // The most workers there may be now: the pool's size, or fewer for kLimitedFor after the
  // limits kept one from starting or from serving.
  std::size_t limitLocked() ZQV_REQUIRES(mutex_) {
    if (limited_ && std::chrono::steady_clock::now() >= limitedUntil_) limited_ = false;
    const std::size_t most =
        std::min({poolSize(), workersForProcessLimit(), workersForAddressSpace()});
    return limited_ ? std::min(most, limit_) : most;
  }
  void limitTo(std::size_t workers) ZQV_REQUIRES(mutex_) {
    limited_ = true;
    limit_ = std::max<std::size_t>(workers, 1);
    limitedUntil_ = std::chrono::steady_clock::now() + kLimitedFor;
  }

  const std::string program_;
  Mutex mutex_;
  std::condition_variable cv_;
  bool limited_ ZQV_GUARDED_BY(mutex_) = false;
  std::size_t limit_ ZQV_GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point limitedUntil_ ZQV_GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<Process>> idle_ ZQV_GUARDED_BY(mutex_);
  // Workers started and not discarded, idle or busy.
  std::size_t live_ ZQV_GUARDED_BY(mutex_) = 0;
  bool spawnedAny_ ZQV_GUARDED_BY(mutex_) = false;
  bool startingAhead_ ZQV_GUARDED_BY(mutex_) = false;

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

Mutex gFaultMutex;
PieceFault gFault ZQV_GUARDED_BY(gFaultMutex);
PieceFault gStall ZQV_GUARDED_BY(gFaultMutex);
PieceFault gChildFault ZQV_GUARDED_BY(gFaultMutex);
PieceFrameFault gFrameFault ZQV_GUARDED_BY(gFaultMutex);

bool faultWanted(std::string_view input) {
  MutexLock lock(gFaultMutex);
  return gFault && gFault(input);
}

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

bool childFaultWanted(std::string_view input) {
  MutexLock lock(gFaultMutex);
  return gChildFault && gChildFault(input);
}

bool stallWanted(std::string_view input) {
  MutexLock lock(gFaultMutex);
  return gStall && gStall(input);
}

// A stall holds its piece at the pool's end, whatever the worker does meanwhile (it may have
// written its whole answer already): nothing more of the answer is read until the test releases
// the stalls, or the deadline passes.
std::condition_variable gStallCv;
bool gStallsReleased ZQV_GUARDED_BY(gFaultMutex) = false;

bool waitOutStall() {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(gDeadlineMs.load(std::memory_order_relaxed));
  UniqueLock lock(gFaultMutex);
  while (!gStallsReleased) {
    if (gStallCv.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
  }
  return gStallsReleased;
}

FrameFault frameFaultWanted(std::string_view input) {
  MutexLock lock(gFaultMutex);
  return gFrameFault ? gFrameFault(input) : FrameFault::kNone;
}

// The bytes of a malformed frame for request `id`, as a faulty worker would send it.
std::string malformedFrame(FrameFault fault, std::uint32_t id) {
  PayloadWriter w;
  w.u32(id);
  switch (fault) {
    case FrameFault::kNone:
      return {};
    case FrameFault::kOversized: {
      std::string frame = w.frame(Message::kChunk);
      const std::uint32_t length = kMaxFrameBytes + 1;
      std::memcpy(frame.data(), &length, sizeof length);
      return frame;
    }
    case FrameFault::kUnknownType:
      return w.frame(Message(0x7fff));
    case FrameFault::kTruncatedChunk:
      // No events, then more samples than the payload holds.
      w.u32(0).u32(4096).u32(0);
      return w.frame(Message::kChunk);
    case FrameFault::kTruncatedDone:
      return w.frame(Message::kDone);
  }
  return {};
}

// A request that a worker could not serve for the limits (DoneStatus::kNoResources) is tried
// again, after a short wait, this many times (a second in all) before it fails.
constexpr int kMaxLimitWaits = 50;
void waitForLimits() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// The reason a frame of a request's answer is refused: the worker broke the protocol.
constexpr const char* kProtocolBroken = "the speech engine worker broke the protocol";
// The reason a request fails when its worker gave no sign of life for the deadline.
constexpr const char* kNoAnswer = "the speech engine worker did not answer in time";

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

std::size_t poolLimit(std::string_view program) { return pool(program).limit(); }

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

void poolStartFirstWorker(const StartedWorker& started) {
  // Only a worker that runs the program the pool would start is the pool's: what the process
  // runs is what the system says it runs (a program replaced or removed since reads otherwise).
  char runs[PATH_MAX];
  char own[PATH_MAX];
  const std::string exe = "/proc/" + std::to_string(started.pid) + "/exe";
  const ssize_t length = ::readlink(exe.c_str(), runs, sizeof runs - 1);
  const std::string expected = workerProgramPath(kEspeakWorker);
  std::unique_ptr<Process> p = Process::adopt(started);
  if (length <= 0 || expected.empty() || ::realpath(expected.c_str(), own) == nullptr ||
      std::string_view(runs, std::size_t(length)) != own) {
    p.reset();
  }
  pool(kEspeakWorker).startFirstAhead(std::move(p));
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

namespace {

// poolSynthesize with the worker in `p`, which the caller gives back to the pool if an
// exception leaves it there.
Status synthesizeOnWorkers(Pool& workers, const VoiceChoice& voice, const SynthParams& params,
                           std::string_view input, bool ssml, bool phonemes, SynthOutput& out,
                           std::unique_ptr<Process>& p) {
  // What earlier attempts delivered already: a retry gives the same output and goes on after it.
  std::uint64_t deliveredEvents = 0;
  std::uint64_t deliveredSamples = 0;
  std::string lastError;
  // A worker that died while idle does not count as a failure of the piece, nor one that could
  // not serve it for the limits.
  int idleDeaths = 0;
  int limitWaits = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    StatusOr<std::unique_ptr<Process>> acquired = workers.acquire();
    if (!acquired.ok()) return acquired.status();
    p = std::move(*acquired);
    const std::uint32_t id = p->newId();
    PayloadWriter w;
    w.u32(id)
        .str(voice.identifier)
        .str(voice.variant)
        .i32(params.rateWordsPerMinute)
        .i32(params.volumePercent)
        .i32(params.pitch)
        .i32(params.pitchRange)
        .u32((ssml ? kFlagSsml : 0) | (phonemes ? kFlagPhonemes : 0) |
             (params.startsUtterance ? kFlagStartsUtterance : 0) |
             (params.pauseAtEnd ? 0 : kFlagNoEndPause))
        .str(input);
    if (!p->send(Message::kSynthesize, w)) {
      workers.discard(std::move(p));
      lastError = "the speech engine worker went away";
      if (++idleDeaths <= int(kMaxWorkers)) --attempt;
      continue;
    }
    bool injectFault = faultWanted(input);
    bool injectStall = !injectFault && stallWanted(input);
    FrameFault injectFrame =
        injectFault || injectStall ? FrameFault::kNone : frameFaultWanted(input);
    bool injectChildFault =
        !injectFault && !injectStall && injectFrame == FrameFault::kNone && childFaultWanted(input);
    std::uint64_t eventsSeen = 0;
    std::uint64_t samplesSeen = 0;
    std::vector<std::int16_t> samples;
    bool stopped = false;
    bool retry = false;
    for (;;) {
      Message type;
      std::string_view frame;
      const FrameReader::Result result = p->answer(type, frame);
      if (result != FrameReader::Result::kFrame) {
        workers.discard(std::move(p));
        // Stopped by the output: the piece is over, however its worker ends (one that hangs
        // does not answer the cancel either); nothing of it is made again.
        if (stopped) return {};
        lastError = result == FrameReader::Result::kTimeout ? kNoAnswer
                    : result == FrameReader::Result::kFault ? kProtocolBroken
                                                            : "the speech engine worker ended";
        retry = true;
        break;
      }
      PayloadReader r(frame);
      const std::uint32_t answerId = r.u32();
      if (!r.ok() || (type != Message::kChunk && type != Message::kDone)) {
        // No id, or a type that is no answer to a piece.
        workers.discard(std::move(p));
        if (stopped) return {};
        lastError = kProtocolBroken;
        retry = true;
        break;
      }
      if (answerId != id) continue;  // the end of a request cancelled earlier
      if (type == Message::kDone) {
        const auto status = DoneStatus(r.u32());
        const std::string message = r.str();
        if (!r.ok()) {
          workers.discard(std::move(p));
          if (stopped) return {};
          lastError = kProtocolBroken;
          retry = true;
          break;
        }
        if (!stopped && status == DoneStatus::kNoResources && limitWaits++ < kMaxLimitWaits) {
          // Nothing of the piece was made: it is made again on a worker that can.
          workers.overLimits(std::move(p));
          waitForLimits();
          lastError = message;
          --attempt;
          retry = true;
          break;
        }
        workers.release(std::move(p));
        if (stopped || status == DoneStatus::kOk || status == DoneStatus::kCancelled) return {};
        if (status == DoneStatus::kEngineError) return Status(StatusCode::kInternal, message);
        if (status == DoneStatus::kNoResources) {
          return Status(StatusCode::kResourceExhausted, message);
        }
        lastError = message;
        retry = true;
        break;
      }
      if (stopped) continue;
      const std::uint32_t events = r.u32();
      for (std::uint32_t i = 0; i < events && !stopped; ++i) {
        SynthEvent e;
        e.kind = SynthEvent::Kind(std::min<std::uint32_t>(r.u32(), 3));
        e.frame = r.u64();
        e.textPosition = r.u32();
        e.length = r.u32();
        e.name = r.str();
        if (!r.ok()) break;
        if (eventsSeen++ < deliveredEvents) continue;
        ++deliveredEvents;
        if (!out.event(e)) stopped = true;
      }
      const std::uint32_t count = stopped ? 0 : r.u32();
      std::string_view bytes = r.raw(std::size_t(count) * sizeof(std::int16_t));
      if (!r.ok()) {
        lastError = std::string(kProtocolBroken) + " (a malformed chunk)";
        workers.discard(std::move(p));
        retry = true;
        break;
      }
      if (!stopped && count > 0) {
        // The samples may lie at any byte of the frame: copied to be aligned.
        if (samples.size() < count) samples.resize(count);
        std::memcpy(samples.data(), bytes.data(), bytes.size());
        const std::uint64_t skip =
            deliveredSamples > samplesSeen
                ? std::min<std::uint64_t>(deliveredSamples - samplesSeen, count)
                : 0;
        samplesSeen += count;
        if (skip < count) {
          deliveredSamples += count - skip;
          if (!out.samples(samples.data() + skip, std::size_t(count - skip))) stopped = true;
        }
      }
      if (injectStall) {
        // A test asked for this piece's worker to stop answering here, a cancel included.
        p->stallAnswer();
        injectStall = false;
      }
      if (stopped) {
        PayloadWriter cancel;
        cancel.u32(id);
        if (!p->send(Message::kCancel, cancel)) {
          workers.discard(std::move(p));
          return {};
        }
      } else if (injectFrame != FrameFault::kNone) {
        // A test asked for this piece's worker to send a malformed frame here: it comes before
        // what the worker sent next, where a frame of its kind comes.
        const std::string bad = malformedFrame(injectFrame, id);
        if (injectFrame == FrameFault::kOversized || injectFrame == FrameFault::kTruncatedChunk) {
          p->insertUnreadData(bad);
        } else {
          p->insertUnread(bad);
        }
        injectFrame = FrameFault::kNone;
      } else if (injectChildFault) {
        // A test asked for this piece's child to die here, halfway through writing a chunk: the
        // worker lives on and reports it, and the piece is made again in a fresh child.
        killRequestChild(p->pid());
        p->appendLastData(malformedFrame(FrameFault::kTruncatedChunk, id).substr(0, 10));
        injectChildFault = false;
      } else if (injectFault) {
        // A test asked for this piece's worker to die here: what it sent beyond is not read.
        ::kill(p->pid(), SIGKILL);
        lastError = "the speech engine worker ended";
        workers.discard(std::move(p));
        retry = true;
        break;
      }
    }
    if (!retry) break;
    // Stopped meanwhile (while the worker hung, say): nothing of the piece is made again.
    if (!out.wanted()) return {};
  }
  return Status(StatusCode::kInternal, "the speech engine failed twice on this text: " + lastError);
}

}  // namespace

Status poolSynthesize(const VoiceChoice& voice, const SynthParams& params, std::string_view input,
                      bool ssml, bool phonemes, SynthOutput& out, std::string_view program) {
  Pool& workers = pool(program);
  std::unique_ptr<Process> p;
  try {
    return synthesizeOnWorkers(workers, voice, params, input, ssml, phonemes, out, p);
  } catch (const std::bad_alloc&) {
    // Out of memory for the output (or in `out`): the worker held, its answer not read to its
    // end, is ended, and the pool counts it as gone; the caller sees the failure.
    if (p) workers.discard(std::move(p));
    return Status(StatusCode::kUnavailable, "out of memory while synthesising");
  }
}

void setPieceFault(PieceFault fault) {
  MutexLock lock(gFaultMutex);
  gFault = std::move(fault);
}

void setPieceChildFault(PieceFault fault) {
  MutexLock lock(gFaultMutex);
  gChildFault = std::move(fault);
}

void setPieceStall(PieceFault stall) {
  MutexLock lock(gFaultMutex);
  gStall = std::move(stall);
  gStallsReleased = false;
}

void releasePieceStalls() {
  {
    MutexLock lock(gFaultMutex);
    gStallsReleased = true;
  }
  gStallCv.notify_all();
}

void setPieceFrameFault(PieceFrameFault fault) {
  MutexLock lock(gFaultMutex);
  gFrameFault = std::move(fault);
}

void setWorkerDeadline(std::chrono::milliseconds deadline) {
  gDeadlineMs.store(deadline.count() > 0 ? int(deadline.count()) : kDeadlineMs,
                    std::memory_order_relaxed);
}

}  // namespace zqv::engine::worker

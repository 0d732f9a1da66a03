// The platform's extension points: what a library loaded into the process (the testing library,
// and nothing else today) may install to watch or steer the platform. Each is off until
// something installs it, and the platform never installs one itself. Installing null ends it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zqv/export.h"

namespace zqv::platform::hooks {

// ---- Object runtime
// Called with every message sent, from the sending thread, before the method is looked up:
// the receiver's class name ("nil" for a send to nil; the class's own name for a class
// message), whether it is a class message, and the selector's name.
using SendObserver = void (*)(const char* receiverClass, bool toClass, const char* selector);
ZQV_PLATFORM_API void setSendObserver(SendObserver observer);

// Asked by every class lookup by name: while it answers true for a name, the lookup answers nil
// (the class still exists for its instances).
using ClassFilter = bool (*)(const char* name);
ZQV_PLATFORM_API void setHiddenClassFilter(ClassFilter filter);

// ---- Console: NSLog, CFShow and DebugStr lines
// Takes each console line (without its trailing newline; NSLog lines without their time,
// process name and pid) instead of standard error. Called with the console's lock held, one line
// at a time.
using ConsoleSink = void (*)(std::string_view line);
ZQV_PLATFORM_API void setConsoleSink(ConsoleSink sink);

// ---- Event-loop clock
// While installed, the event loops' timers read their time from `now`, which must never go
// back: a timer becomes due only when `now` moves past it (call wakeEventLoops then), and
// RunCurrentEventLoop fires what is due and returns instead of waiting for time to pass.
// Removed, the loop clock goes on from the last time `now` answered. (loopClockNow of
// zqv/carbon.h answers the loop clock's time.)
using LoopClockSource = double (*)();
ZQV_PLATFORM_API void setLoopClockSource(LoopClockSource now);
// Wakes every event loop, so that each looks again at its timers.
ZQV_PLATFORM_API void wakeEventLoops();

// ---- Memory figures
// Asked by task_info after it read the kernel's figures: it may change the resident size
// (bytes), and answering false makes task_info fail with KERN_FAILURE.
using MemoryFiguresFilter = bool (*)(std::uint64_t* residentBytes);
ZQV_PLATFORM_API void setMemoryFiguresFilter(MemoryFiguresFilter filter);

// ---- Threads
// Asked before each thread the platform starts (internal/Threads.h), with what the thread is
// for: answering true makes that start fail as the system's does when the user is out of
// processes (EAGAIN).
using ThreadStartFault = bool (*)(const char* what);
ZQV_PLATFORM_API void setThreadStartFault(ThreadStartFault fault);

// ---- Engine workers
// A worker of the engine pool as a fault sees it, while the pool reads a piece's answer.
class WorkerUnderFault {
 public:
  virtual pid_t pid() const = 0;
  // `bytes` as if the worker had sent them on its first socket, or on its data socket, before
  // what was read and not yet taken.
  virtual void insertUnread(const std::string& bytes) = 0;
  virtual void insertUnreadData(const std::string& bytes) = 0;
  // `bytes` as if the request's child had written them last before it ended.
  virtual void appendLastData(std::string bytes) = 0;
  // Nothing more of the answer is read until PieceFaults::waitOutStall returns.
  virtual void stallAnswer() = 0;

 protected:
  ~WorkerUnderFault() = default;
};

// The fault of one attempt at a piece.
class PieceFault {
 public:
  virtual ~PieceFault() = default;
  // After each chunk of the answer to request `id`, before the pool sends a cancel for an output
  // that asked to stop (`stopped`). True when the fault killed the worker: the pool reads nothing
  // more of it.
  virtual bool afterChunk(WorkerUnderFault& worker, std::uint32_t id, bool stopped) = 0;
};

// The engine pool's faults. The pool asks at every attempt at a piece, with its engine input,
// for the fault of that attempt (null: none).
class PieceFaults {
 public:
  virtual std::unique_ptr<PieceFault> attempt(std::string_view input) = 0;
  // Called by the pool when it would read the answer of a worker told to stall: waits while the
  // stall holds; true when it was released, false when `deadline` passed first.
  virtual bool waitOutStall(std::chrono::milliseconds deadline) = 0;
  // How long a worker may give no sign of life before it is ended and replaced.
  virtual std::chrono::milliseconds workerDeadline() = 0;

 protected:
  ~PieceFaults() = default;
};
// `faults` must live until it is replaced.
ZQV_PLATFORM_API void setPieceFaults(PieceFaults* faults);

// ---- Speech constants
// Makes NSVoiceLocaleIdentifier nil, as on a platform that lacks it, or gives it back.
ZQV_PLATFORM_API void setVoiceLocaleIdentifierAvailable(bool available);

}  // namespace zqv::platform::hooks

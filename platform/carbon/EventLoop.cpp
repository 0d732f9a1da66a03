// Per-thread event loops: timers and work posted from any thread, run only on the thread that
// owns the loop and only while that thread runs it.
//
// A loop is made at the first GetCurrentEventLoop of its thread and is never freed: other
// threads may keep its reference and post to it after its thread has ended (the work is then
// dropped). Timers belong to one loop and stay valid until RemoveEventLoopTimer.
//
// Timer times are read from the loop clock, which is the monotonic clock or, while one is
// installed (the testing library's manual clock), a clock source that moves only when it says.
// Waiting for posted work always happens in real time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/Console.h"
#include "internal/Hooks.h"
#include "internal/ThreadSafety.h"
#include "zqv/carbon.h"
#include "zqv/foundation.h"
#include "zqv/objc.h"

// A timer's fields other than `loop` are guarded by its loop's mutex.
struct OpaqueEventLoopTimerRef {
  EventLoopRef loop = nullptr;
  double fireAt = 0;    // loop clock seconds
  double interval = 0;  // 0: fires once
  EventLoopTimerUPP proc = nullptr;
  void* data = nullptr;
  std::uint64_t order = 0;  // install order, to fire timers due at the same time in that order
  bool scheduled = true;    // false once a one-shot timer has fired
  bool removed = false;     // removed while its procedure runs; freed when the last run ends
  int firing = 0;           // how many runs of its procedure are under way (nested loops)
};

struct OpaqueEventLoopRef {
  zqv::Mutex mutex;
  std::condition_variable wake;
  // Bumped by everything that should make a waiting loop look again.
  std::uint64_t wakeCount ZQV_GUARDED_BY(mutex) = 0;
  bool alive ZQV_GUARDED_BY(mutex) = true;  // false once the owning thread has ended
  int runDepth ZQV_GUARDED_BY(mutex) = 0;
  bool quitRequested ZQV_GUARDED_BY(mutex) = false;
  std::deque<std::function<void()>> posted ZQV_GUARDED_BY(mutex);
  std::vector<EventLoopTimerRef> timers ZQV_GUARDED_BY(mutex);
};

namespace {

using SteadyClock = std::chrono::steady_clock;

double steadySeconds() {
  return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
}

// The loop clock. While a source is installed, it is what the source answers; otherwise it is
// the monotonic clock plus `offset`, so that it never goes back when the source is removed.
struct LoopClock {
  zqv::Mutex mutex;
  zqv::platform::hooks::LoopClockSource source ZQV_GUARDED_BY(mutex) = nullptr;
  double offset ZQV_GUARDED_BY(mutex) = 0;
};

LoopClock& loopClock() {
  static LoopClock* clock = new LoopClock;
  return *clock;
}

bool clockIsManual() {
  LoopClock& clock = loopClock();
  zqv::MutexLock lock(clock.mutex);
  return clock.source != nullptr;
}

// Every loop ever made, for waking them all when the clock source moves. Never destroyed.
struct LoopRegistry {
  zqv::Mutex mutex;
  std::vector<EventLoopRef> loops ZQV_GUARDED_BY(mutex);
};

LoopRegistry& registry() {
  static LoopRegistry* loops = new LoopRegistry;
  return *loops;
}

// Timers that are installed and not yet removed, so that removing an unknown or already
// removed timer is refused rather than freeing memory twice.
struct TimerRegistry {
  zqv::Mutex mutex;
  std::unordered_set<EventLoopTimerRef> live ZQV_GUARDED_BY(mutex);
  std::uint64_t nextOrder ZQV_GUARDED_BY(mutex) = 0;
};

TimerRegistry& timerRegistry() {
  static TimerRegistry* timers = new TimerRegistry;
  return *timers;
}

void wakeLoop(EventLoopRef loop) {
  {
    zqv::MutexLock lock(loop->mutex);
    ++loop->wakeCount;
  }
  loop->wake.notify_all();
}

void wakeAllLoops() {
  LoopRegistry& loops = registry();
  zqv::MutexLock lock(loops.mutex);
  for (EventLoopRef loop : loops.loops) wakeLoop(loop);
}

// Drops the work of a loop whose thread has ended. Its timers stay valid references, but they
// never fire again.
void retireLoop(EventLoopRef loop) {
  std::deque<std::function<void()>> dropped;
  {
    zqv::MutexLock lock(loop->mutex);
    loop->alive = false;
    dropped.swap(loop->posted);
  }
}

struct ThreadLoop {
  EventLoopRef loop = nullptr;
  ~ThreadLoop() {
    if (loop != nullptr) retireLoop(loop);
  }
};

thread_local ThreadLoop tThreadLoop;

std::string textOf(id object, const char* selector) {
  try {
    return zqv::rt::toUTF8(zqv::rt::send<id>(object, zqv::rt::sel(selector)));
  } catch (...) {
    return "(unreadable)";
  }
}

// An exception escaped a timer procedure or posted work. An NSException goes to the installed
// uncaught-exception handler; without one, or for anything else, the process ends: unwinding
// into whoever runs the loop would leave the work half done with nobody able to handle it.
void reportThrown(id object) {
  using zqv::platform::ConsoleKind;
  using zqv::platform::consoleWriteLine;
  bool isException = false;
  try {
    isException = zqv::rt::isKindOf(object, zqv::rt::lookUpClass("NSException"));
  } catch (...) {
    isException = false;
  }
  if (isException) {
    if (zqv::rt::NSUncaughtExceptionHandler* handler = zqv::rt::uncaughtExceptionHandler()) {
      try {
        handler(object);
      } catch (...) {
        consoleWriteLine(ConsoleKind::kLog,
                         "*** Terminating: the uncaught-exception handler threw an exception");
        std::terminate();
      }
      return;
    }
    consoleWriteLine(ConsoleKind::kLog, "*** Terminating: uncaught NSException " +
                                            textOf(object, "name") + ": " +
                                            textOf(object, "reason"));
    std::abort();
  }
  std::string className = "nil";
  try {
    if (object != nil) className = zqv::rt::className(zqv::rt::getClass(object));
  } catch (...) {
  }
  consoleWriteLine(ConsoleKind::kLog,
                   "*** Terminating: uncaught platform exception of class " + className);
  std::terminate();
}

template <class Work>
void runGuarded(Work&& work) {
  using zqv::platform::ConsoleKind;
  using zqv::platform::consoleWriteLine;
  try {
    work();
  } catch (const zqv::rt::Thrown& thrown) {
    reportThrown(thrown.object);
  } catch (const std::exception& e) {
    consoleWriteLine(
        ConsoleKind::kLog,
        std::string("*** Terminating: uncaught exception in event loop work: ") + e.what());
    std::terminate();
  } catch (...) {
    consoleWriteLine(ConsoleKind::kLog,
                     "*** Terminating: uncaught exception of unknown type in event loop work");
    std::terminate();
  }
}

bool timerIsDue(EventLoopRef loop, EventLoopTimerRef timer, double now) ZQV_REQUIRES(loop->mutex) {
  return std::find(loop->timers.begin(), loop->timers.end(), timer) != loop->timers.end() &&
         timer->scheduled && timer->fireAt <= now;
}

// Fires one timer if it is still installed and due. Answers whether it fired.
bool fireTimer(EventLoopRef loop, EventLoopTimerRef timer) {
  EventLoopTimerUPP proc;
  void* data;
  {
    zqv::MutexLock lock(loop->mutex);
    const double now = zqv::platform::loopClockNow();
    if (!timerIsDue(loop, timer, now)) return false;
    if (timer->interval > 0) {
      // Ticks that were missed while the loop did not run are not made up: the timer fires
      // once and then keeps its rhythm from its first fire time.
      const double missed = std::floor((now - timer->fireAt) / timer->interval) + 1;
      timer->fireAt += missed * timer->interval;
    } else {
      timer->scheduled = false;
    }
    ++timer->firing;
    proc = timer->proc;
    data = timer->data;
  }
  runGuarded([&] { proc(timer, data); });
  bool freeIt = false;
  {
    zqv::MutexLock lock(loop->mutex);
    --timer->firing;
    freeIt = timer->removed && timer->firing == 0;
  }
  if (freeIt) delete timer;
  return true;
}

// Runs the front piece of posted work, if any. Answers whether it ran one.
bool runPosted(EventLoopRef loop) {
  std::function<void()> work;
  {
    zqv::MutexLock lock(loop->mutex);
    if (loop->posted.empty()) return false;
    work = std::move(loop->posted.front());
    loop->posted.pop_front();
  }
  runGuarded(work);
  return true;
}

enum class RunEnd { kTimedOut, kQuit, kDone };

struct RunOptions {
  double realDeadline;                // steady seconds; infinity for no limit
  bool waitInManual;                  // with the manual clock, still wait for posted work
  const std::function<bool()>* done;  // null: no condition
};

struct RunDepth {
  explicit RunDepth(EventLoopRef l) : loop(l) {
    zqv::MutexLock lock(loop->mutex);
    ++loop->runDepth;
  }
  // A quit asks a running loop to stop: one that comes as the last run ends is not kept for
  // the next run.
  ~RunDepth() {
    zqv::MutexLock lock(loop->mutex);
    if (--loop->runDepth == 0) loop->quitRequested = false;
  }
  EventLoopRef loop;
};

// Answers true (and clears the request) when QuitEventLoop asked this run to end.
bool takeQuit(EventLoopRef loop) {
  zqv::MutexLock lock(loop->mutex);
  if (!loop->quitRequested) return false;
  loop->quitRequested = false;
  return true;
}

// The loop proper. Each pass runs the posted work that was waiting when it began and the timers
// that were due then; the run ends when the condition holds, on quit, or, between passes,
// when its time is up. When nothing is ready it waits for posted work, the next timer or the
// deadline, and while it has a condition it looks at it at least every few milliseconds.
RunEnd runLoop(EventLoopRef loop, const RunOptions& options) {
  constexpr double kConditionPollSeconds = 0.005;
  constexpr double kLongestWaitSeconds = 3600;
  RunDepth depth(loop);
  auto finished = [&]() -> std::optional<RunEnd> {
    if (takeQuit(loop)) return RunEnd::kQuit;
    if (options.done != nullptr && (*options.done)()) return RunEnd::kDone;
    return std::nullopt;
  };
  if (auto end = finished()) return *end;
  for (;;) {
    // Timers are only looked at again under the lock when they fire: another thread may
    // remove (and free) one meanwhile.
    struct Due {
      double fireAt;
      std::uint64_t order;
      EventLoopTimerRef timer;
    };
    std::size_t postedCount;
    std::vector<Due> due;
    {
      zqv::MutexLock lock(loop->mutex);
      postedCount = loop->posted.size();
      const double now = zqv::platform::loopClockNow();
      for (EventLoopTimerRef timer : loop->timers) {
        if (timer->scheduled && timer->fireAt <= now) {
          due.push_back({timer->fireAt, timer->order, timer});
        }
      }
    }
    std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
      return a.fireAt != b.fireAt ? a.fireAt < b.fireAt : a.order < b.order;
    });
    bool didWork = false;
    for (std::size_t i = 0; i < postedCount; ++i) {
      if (!runPosted(loop)) break;
      didWork = true;
      if (auto end = finished()) return *end;
    }
    for (const Due& entry : due) {
      if (!fireTimer(loop, entry.timer)) continue;
      didWork = true;
      if (auto end = finished()) return *end;
    }
    if (steadySeconds() >= options.realDeadline) return RunEnd::kTimedOut;
    if (didWork) continue;

    zqv::UniqueLock lock(loop->mutex);
    if (loop->quitRequested) {
      loop->quitRequested = false;
      return RunEnd::kQuit;
    }
    if (!loop->posted.empty()) continue;
    const bool manual = clockIsManual();
    if (manual && !options.waitInManual) return RunEnd::kTimedOut;
    const double realNow = steadySeconds();
    double wakeAt = std::min(options.realDeadline, realNow + kLongestWaitSeconds);
    if (options.done != nullptr) wakeAt = std::min(wakeAt, realNow + kConditionPollSeconds);
    // With the manual clock a timer becomes due only when the test advances the clock, which
    // wakes the loop; with the real clock the next timer sets how long to wait.
    const double loopNow = zqv::platform::loopClockNow();
    bool timerReady = false;
    for (EventLoopTimerRef timer : loop->timers) {
      if (!timer->scheduled) continue;
      if (timer->fireAt <= loopNow) timerReady = true;
      if (!manual) wakeAt = std::min(wakeAt, realNow + (timer->fireAt - loopNow));
    }
    if (timerReady) continue;
    const std::uint64_t seen = loop->wakeCount;
    const auto until = SteadyClock::time_point(std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(std::max(wakeAt, realNow))));
    while (loop->wakeCount == seen) {
      if (loop->wake.wait_until(lock.native(), until) == std::cv_status::timeout) break;
    }
    lock.unlock();
    if (options.done != nullptr && (*options.done)()) return RunEnd::kDone;
    if (steadySeconds() >= options.realDeadline) {
      zqv::MutexLock check(loop->mutex);
      if (loop->posted.empty() && !loop->quitRequested) return RunEnd::kTimedOut;
    }
  }
}

}  // namespace

extern "C" {

EventLoopRef GetCurrentEventLoop(void) {
  if (tThreadLoop.loop == nullptr) {
    auto* loop = new OpaqueEventLoopRef;
    LoopRegistry& loops = registry();
    zqv::MutexLock lock(loops.mutex);
    loops.loops.push_back(loop);
    tThreadLoop.loop = loop;
  }
  return tThreadLoop.loop;
}

OSStatus InstallEventLoopTimer(EventLoopRef inEventLoop, EventTimerInterval inFireDelay,
                               EventTimerInterval inInterval, EventLoopTimerUPP inTimerProc,
                               void* inTimerData, EventLoopTimerRef* outTimer) {
  if (inEventLoop == nullptr || inTimerProc == nullptr) return paramErr;
  if (!std::isfinite(inFireDelay) || !std::isfinite(inInterval) || inInterval < 0) {
    return paramErr;
  }
  auto* timer = new OpaqueEventLoopTimerRef;
  timer->loop = inEventLoop;
  timer->fireAt = zqv::platform::loopClockNow() + std::max(inFireDelay, 0.0);
  timer->interval = inInterval;
  timer->proc = inTimerProc;
  timer->data = inTimerData;
  {
    TimerRegistry& timers = timerRegistry();
    zqv::MutexLock lock(timers.mutex);
    timer->order = timers.nextOrder++;
    timers.live.insert(timer);
  }
  {
    zqv::MutexLock lock(inEventLoop->mutex);
    inEventLoop->timers.push_back(timer);
    ++inEventLoop->wakeCount;
  }
  inEventLoop->wake.notify_all();
  if (outTimer != nullptr) *outTimer = timer;
  return noErr;
}

OSStatus RemoveEventLoopTimer(EventLoopTimerRef inTimer) {
  if (inTimer == nullptr) return paramErr;
  {
    TimerRegistry& timers = timerRegistry();
    zqv::MutexLock lock(timers.mutex);
    if (timers.live.erase(inTimer) == 0) return paramErr;
  }
  EventLoopRef loop = inTimer->loop;
  bool freeIt = false;
  {
    zqv::MutexLock lock(loop->mutex);
    auto& list = loop->timers;
    list.erase(std::remove(list.begin(), list.end(), inTimer), list.end());
    inTimer->removed = true;
    freeIt = inTimer->firing == 0;
  }
  if (freeIt) delete inTimer;
  return noErr;
}

// A timeout that is not a number is refused; a negative one runs what is ready and returns;
// an infinite one runs until QuitEventLoop.
OSStatus RunCurrentEventLoop(EventTimeout inTimeout) {
  if (std::isnan(inTimeout)) return paramErr;
  RunOptions options{steadySeconds() + std::max(inTimeout, 0.0), false, nullptr};
  switch (runLoop(GetCurrentEventLoop(), options)) {
    case RunEnd::kQuit:
      return eventLoopQuitErr;
    case RunEnd::kTimedOut:
    case RunEnd::kDone:
      break;
  }
  return eventLoopTimedOutErr;
}

// Ends the innermost run of the loop under way. A loop that is not running is not affected.
OSStatus QuitEventLoop(EventLoopRef inEventLoop) {
  if (inEventLoop == nullptr) return paramErr;
  {
    zqv::MutexLock lock(inEventLoop->mutex);
    if (inEventLoop->runDepth == 0) return noErr;
    inEventLoop->quitRequested = true;
    ++inEventLoop->wakeCount;
  }
  inEventLoop->wake.notify_all();
  return noErr;
}
}

namespace zqv::platform {

bool runCurrentEventLoopUntil(const std::function<bool()>& done, double timeoutSeconds) {
  if (std::isnan(timeoutSeconds)) timeoutSeconds = 0;
  RunOptions options{steadySeconds() + std::max(timeoutSeconds, 0.0), true, &done};
  if (runLoop(GetCurrentEventLoop(), options) == RunEnd::kDone) return true;
  return done();
}

void postToEventLoop(EventLoopRef loop, std::function<void()> work) {
  if (loop == nullptr || !work) return;
  std::function<void()> dropped;
  {
    zqv::MutexLock lock(loop->mutex);
    if (!loop->alive) {
      dropped = std::move(work);
    } else {
      loop->posted.push_back(std::move(work));
      ++loop->wakeCount;
    }
  }
  loop->wake.notify_all();
}

double loopClockNow() {
  LoopClock& clock = loopClock();
  zqv::MutexLock lock(clock.mutex);
  return clock.source != nullptr ? clock.source() : steadySeconds() + clock.offset;
}

namespace hooks {

void setLoopClockSource(LoopClockSource now) {
  {
    LoopClock& clock = loopClock();
    zqv::MutexLock lock(clock.mutex);
    if (now == clock.source) return;
    if (clock.source != nullptr) clock.offset = clock.source() - steadySeconds();
    clock.source = now;
  }
  wakeAllLoops();
}

void wakeEventLoops() { wakeAllLoops(); }

}  // namespace hooks
}  // namespace zqv::platform

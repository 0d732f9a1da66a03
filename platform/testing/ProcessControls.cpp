// Console capture, the manual clock and the memory figures, over the platform's console sink,
// loop clock source and memory figures filter.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "internal/Hooks.h"
#include "internal/ThreadSafety.h"
#include "zqv/carbon.h"
#include "zqv/testing/platform_testing.h"

namespace zqv::platform::testing {
namespace {

// ---- Console capture

struct Capture {
  Mutex mutex;
  std::vector<std::string> lines ZQV_GUARDED_BY(mutex);
};
Capture& capture() {
  // Never destroyed, so a line printed while the process exits still finds a live mutex and
  // vector.
  static auto* c = new Capture;
  return *c;
}

// Runs on whichever thread writes to the console, so the append is made under the mutex.
void captureLine(std::string_view line) {
  Capture& c = capture();
  MutexLock lock(c.mutex);
  c.lines.emplace_back(line);
}

// ---- Manual clock

struct ManualClock {
  Mutex mutex;
  bool on ZQV_GUARDED_BY(mutex) = false;
  double now ZQV_GUARDED_BY(mutex) = 0;
};
ManualClock& manualClock() {
  static auto* c = new ManualClock;
  return *c;
}

double manualNow() {
  ManualClock& c = manualClock();
  MutexLock lock(c.mutex);
  return c.now;
}

// ---- Memory figures

struct MemoryControls {
  Mutex mutex;
  std::optional<std::uint64_t> residentSize ZQV_GUARDED_BY(mutex);
  bool fails ZQV_GUARDED_BY(mutex) = false;
};
MemoryControls& memoryControls() {
  static auto* m = new MemoryControls;
  return *m;
}

// A scripted failure wins over a set size. With no size set, the figure passed in stays as it was
// and the answer is still true.
bool filterMemoryFigures(std::uint64_t* residentBytes) {
  MemoryControls& m = memoryControls();
  MutexLock lock(m.mutex);
  if (m.fails) return false;
  if (m.residentSize) *residentBytes = *m.residentSize;
  return true;
}

}  // namespace

// Old lines are cleared before the sink goes in, so nothing captured by the new sink is lost to
// the clear.
void startConsoleCapture() {
  {
    Capture& c = capture();
    MutexLock lock(c.mutex);
    c.lines.clear();
  }
  hooks::setConsoleSink(&captureLine);
}

std::vector<std::string> stopConsoleCapture() {
  // The sink comes out before the lines are taken. The swap leaves the store empty, so a second
  // stop returns no lines.
  hooks::setConsoleSink(nullptr);
  Capture& c = capture();
  MutexLock lock(c.mutex);
  std::vector<std::string> lines;
  lines.swap(c.lines);
  return lines;
}

std::vector<std::string> consoleLines() {
  Capture& c = capture();
  MutexLock lock(c.mutex);
  return c.lines;
}

// The manual clock starts at the loop clock rounded up, so it does not start behind it: 41.3 gives
// 42.
void useManualClock(bool manual) {
  ManualClock& c = manualClock();
  if (manual) {
    // A whole number of seconds, so that timers installed under the manual clock and the steps
    // a test advances it by (10.0, 0.5) add up exactly.
    const double start = std::ceil(zqv::platform::loopClockNow());
    {
      MutexLock lock(c.mutex);
      // A repeated call keeps the time reached: a clock started at 42 and advanced to 52 stays at
      // 52.
      if (c.on) return;
      c.on = true;
      c.now = start;
    }
    hooks::setLoopClockSource(&manualNow);
  } else {
    {
      MutexLock lock(c.mutex);
      if (!c.on) return;
      c.on = false;
    }
    hooks::setLoopClockSource(nullptr);
  }
}

void advanceClock(double seconds) {
  {
    ManualClock& c = manualClock();
    MutexLock lock(c.mutex);
    // Written as a negated comparison so that NaN is refused along with zero and negative steps.
    if (!c.on || !(seconds > 0)) return;
    c.now += seconds;
  }
  // Loops are woken after the new time is stored and the mutex released, so manualNow can read it
  // at once.
  hooks::wakeEventLoops();
}

// An empty value does not remove the filter; it only makes it pass the real figure through.
void setResidentSize(std::optional<std::uint64_t> bytes) {
  {
    MemoryControls& m = memoryControls();
    MutexLock lock(m.mutex);
    m.residentSize = bytes;
  }
  hooks::setMemoryFiguresFilter(&filterMemoryFigures);
}

void setTaskInfoFails(bool fails) {
  {
    MemoryControls& m = memoryControls();
    MutexLock lock(m.mutex);
    m.fails = fails;
  }
  hooks::setMemoryFiguresFilter(&filterMemoryFigures);
}

namespace {

Mutex gThreadFaultMutex;
ThreadStartFault gThreadFault ZQV_GUARDED_BY(gThreadFaultMutex);

bool threadStartFails(const char* what) {
  MutexLock lock(gThreadFaultMutex);
  // An empty fault must not be called, so it answers false.
  return gThreadFault && gThreadFault(what);
}

}  // namespace

void setThreadStartFault(ThreadStartFault fault) {
  // Read before the move below, after which the parameter no longer tells whether a fault was
  // given.
  const bool on = static_cast<bool>(fault);
  {
    MutexLock lock(gThreadFaultMutex);
    gThreadFault = std::move(fault);
  }
  hooks::setThreadStartFault(on ? &threadStartFails : nullptr);
}

}  // namespace zqv::platform::testing

// Console capture, the manual clock and the memory figures, over the platform's console sink,
// loop clock source and memory figures filter.
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/Hooks.h"
#include "zqv/carbon.h"
#include "zqv/platform_testing.h"

namespace zqv::platform::testing {
namespace {

// ---- Console capture

struct Capture {
  std::mutex mutex;
  std::vector<std::string> lines;
};
Capture& capture() {
  static auto* c = new Capture;
  return *c;
}

void captureLine(std::string_view line) {
  Capture& c = capture();
  std::lock_guard lock(c.mutex);
  c.lines.emplace_back(line);
}

// ---- Manual clock

struct ManualClock {
  std::mutex mutex;
  bool on = false;
  double now = 0;
};
ManualClock& manualClock() {
  static auto* c = new ManualClock;
  return *c;
}

double manualNow() {
  ManualClock& c = manualClock();
  std::lock_guard lock(c.mutex);
  return c.now;
}

// ---- Memory figures

struct MemoryControls {
  std::mutex mutex;
  std::optional<std::uint64_t> residentSize;
  bool fails = false;
};
MemoryControls& memoryControls() {
  static auto* m = new MemoryControls;
  return *m;
}

bool filterMemoryFigures(std::uint64_t* residentBytes) {
  MemoryControls& m = memoryControls();
  std::lock_guard lock(m.mutex);
  if (m.fails) return false;
  if (m.residentSize) *residentBytes = *m.residentSize;
  return true;
}

}  // namespace

void startConsoleCapture() {
  {
    Capture& c = capture();
    std::lock_guard lock(c.mutex);
    c.lines.clear();
  }
  hooks::setConsoleSink(&captureLine);
}

std::vector<std::string> stopConsoleCapture() {
  hooks::setConsoleSink(nullptr);
  Capture& c = capture();
  std::lock_guard lock(c.mutex);
  std::vector<std::string> lines;
  lines.swap(c.lines);
  return lines;
}

std::vector<std::string> consoleLines() {
  Capture& c = capture();
  std::lock_guard lock(c.mutex);
  return c.lines;
}

void useManualClock(bool manual) {
  ManualClock& c = manualClock();
  if (manual) {
    // A whole number of seconds, so that timers installed under the manual clock and the steps
    // a test advances it by (10.0, 0.5) add up exactly.
    const double start = std::ceil(zqv::platform::loopClockNow());
    {
      std::lock_guard lock(c.mutex);
      if (c.on) return;
      c.on = true;
      c.now = start;
    }
    hooks::setLoopClockSource(&manualNow);
  } else {
    {
      std::lock_guard lock(c.mutex);
      if (!c.on) return;
      c.on = false;
    }
    hooks::setLoopClockSource(nullptr);
  }
}

void advanceClock(double seconds) {
  {
    ManualClock& c = manualClock();
    std::lock_guard lock(c.mutex);
    if (!c.on || !(seconds > 0)) return;
    c.now += seconds;
  }
  hooks::wakeEventLoops();
}

void setResidentSize(std::optional<std::uint64_t> bytes) {
  {
    MemoryControls& m = memoryControls();
    std::lock_guard lock(m.mutex);
    m.residentSize = bytes;
  }
  hooks::setMemoryFiguresFilter(&filterMemoryFigures);
}

void setTaskInfoFails(bool fails) {
  {
    MemoryControls& m = memoryControls();
    std::lock_guard lock(m.mutex);
    m.fails = fails;
  }
  hooks::setMemoryFiguresFilter(&filterMemoryFigures);
}

namespace {

std::mutex gThreadFaultMutex;
ThreadStartFault gThreadFault;

bool threadStartFails(const char* what) {
  std::lock_guard lock(gThreadFaultMutex);
  return gThreadFault && gThreadFault(what);
}

}  // namespace

void setThreadStartFault(ThreadStartFault fault) {
  const bool on = static_cast<bool>(fault);
  {
    std::lock_guard lock(gThreadFaultMutex);
    gThreadFault = std::move(fault);
  }
  hooks::setThreadStartFault(on ? &threadStartFails : nullptr);
}

}  // namespace zqv::platform::testing

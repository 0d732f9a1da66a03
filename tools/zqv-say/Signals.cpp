#include "Signals.h"

#include <signal.h>
#include <time.h>

#include "LauncherVariable.h"

namespace zqvsay {

std::atomic<int> gStopSignal{0};

namespace {

// When the first stop signal came, in milliseconds of the monotonic clock (modulo 2^32).
std::atomic<std::uint32_t> gStopSignalAt{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Signals that come within this time of the first are the same stop sent again: timeout(1)
// signals the program and then its process group, and a terminal's Ctrl-C reaches the process
// group, so one stop may arrive twice at once.
constexpr std::uint32_t kSameStopMilliseconds = 250;

std::uint32_t monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a signal handler
  return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

extern "C" void onStopSignal(int number) {
  const std::uint32_t now = monotonicMilliseconds();
  // The time is stored before the signal, so that a handler that sees the signal sees its time.
  if (gStopSignal.load() == 0) gStopSignalAt.store(now);
  int none = 0;
  if (gStopSignal.compare_exchange_strong(none, number)) return;
  if (now - gStopSignalAt.load() < kSameStopMilliseconds) return;
  // A second stop, later, ends the program at once: the signal is raised again with its
  // default action, which takes it when this handler returns.
  signal(number, SIG_DFL);
  raise(number);
}

}  // namespace

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal stops speaking as Ctrl-C does: a render keeps what was spoken.
  sigaction(SIGHUP, &action, nullptr);
  // The launcher held these signals back while the program was loaded (stopSignals): one sent
  // meanwhile is taken now, and the program stops at its start.
  sigset_t stops;
  stopSignals(&stops);
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

}  // namespace zqvsay

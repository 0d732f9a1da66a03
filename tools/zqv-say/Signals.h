// The stop signals of zqv-say: SIGINT, SIGTERM and SIGHUP end speech as a stop does.
#pragma once

#include <atomic>

namespace zqvsay {

// The signal that asked zqv-say to stop (SIGINT, SIGTERM or SIGHUP), or 0. The handler only stores
// it; the main loop sees it between two short runs of the event loop and stops the synthesizer from
// there. The handler may run on any thread of the process, the platform's included, so the value
// is an atomic one that is free of locks, not a volatile one that only the same thread sees safely.
extern std::atomic<int> gStopSignal;
static_assert(std::atomic<int>::is_always_lock_free);

// Installs the handler of the stop signals, and takes one that came while the launcher held
// them back. A second stop, later than the first, ends the program at once.
void installSignalHandlers();

}  // namespace zqvsay

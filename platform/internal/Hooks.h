// The platform's extension points: what a library loaded into the process (the testing library,
// and nothing else today) may install to watch or steer the platform. Each is off until
// something installs it, and the platform never installs one itself. Installing null ends it.
#pragma once

#include <cstdint>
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

// ---- Speech constants
// Makes NSVoiceLocaleIdentifier nil, as on a platform that lacks it, or gives it back.
ZQV_PLATFORM_API void setVoiceLocaleIdentifierAvailable(bool available);

}  // namespace zqv::platform::hooks

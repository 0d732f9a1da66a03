// Platform start-up inside a host that is not a platform application, the family's callback
// depth, and the recycling of the process-wide autorelease pool.
//
// Every plug-in of the family links this code statically and so has its own copy of the state
// below. They share one process-wide Gestalt value, the callback depth selector 'ZQVm': the
// first plug-in to start defines it as 1 and owns the pool and its recycling timer; all of them
// count through it how many host event handlers are running. The counter is read and written
// without a lock, so every user of it must run on the thread whose event loop holds the timer.
#pragma once

#include <cstdint>

#include "zqv/carbon.h"

constexpr OSType kCallbackDepthSelector = FourCharCode('Z', 'Q', 'V', 'm');
// The pool is replaced only when resident memory moved by more than this many bytes.
constexpr std::int32_t kPoolRecycleThreshold = 10 * 1024 * 1024;
constexpr EventTimerInterval kPoolRecycleInterval = 10.0;

// Starts platform support once in this plug-in; later calls do nothing.
void EnsureCocoaSupport();
// The start-up proper: loads the application object, installs FatalCocoaException as the
// uncaught-exception handler when asked, takes the resident-size baseline and, when no plug-in
// of the family has started yet, defines the depth selector, puts a pool in place and installs
// the recycling timer on the calling thread's event loop.
void InitCocoaSupport(bool installExceptionHandler);
// Raise and lower the family's callback depth around a host event handler call. Both do
// nothing while the selector is undefined.
void EnterHostCallback();
void LeaveHostCallback();
// The timer procedure: replaces the pool when no host event handler runs and resident memory
// moved by more than kPoolRecycleThreshold bytes since the last baseline.
void RecyclePoolTimer(EventLoopTimerRef timer, void* userData);

// Starting the platform's threads. A thread may fail to start: the user is out of processes
// (RLIMIT_NPROC), the process out of address space for its stack. Every thread the platform
// starts is started through startThread, by a caller that then goes on with the threads it has
// or fails with the reason: std::thread's exception never ends the process. A test may make the
// starts fail (hooks::setThreadStartFault).
#pragma once

#include <functional>
#include <thread>

#include "internal/Status.h"

namespace zqv::platform {

// Starts `body` on a new thread, into `thread`. Fails, with a message that says what could not
// be started and the system's reason (coded from its errno: kResourceExhausted for EAGAIN or
// ENOMEM), when no thread could be started. `what` names the thread in that message ("the
// speech engine thread").
Status startThread(const char* what, std::function<void()> body, std::thread* thread);

// The same for a thread that is detached at once.
Status startDetachedThread(const char* what, std::function<void()> body);

// The cores this process may run on, at least 1: under taskset or a container's CPU set, fewer
// than the machine has, and more threads or workers than that would only take turns.
std::size_t usableCores();

}  // namespace zqv::platform

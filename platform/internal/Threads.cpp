/*
 * Turns a failed thread start into a Status, with a detached start going through the joinable one
 * so that both share the test hook and error text, and counts usable processors.
 */
#include "internal/Threads.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "internal/Hooks.h"

namespace zqv::platform {
namespace {

std::atomic<hooks::ThreadStartFault> gFault{nullptr};

}  // namespace

Status startThread(const char* what, std::function<void()> body, std::thread* thread) {
  const hooks::ThreadStartFault fault = gFault.load(std::memory_order_acquire);
  int cause = 0;
  if (fault != nullptr && fault(what)) {
    cause = EAGAIN;
  } else {
    // The target must not be joinable here, since assigning over a running thread calls
    // std::terminate.
    try {
      *thread = std::thread(std::move(body));
      return {};
    } catch (const std::system_error& failure) {
      cause = failure.code().value();
    } catch (const std::bad_alloc&) {
      cause = ENOMEM;
    }
  }
  return Status::fromErrno(cause,
                           std::string("cannot start ") + what + ": " + std::strerror(cause));
}

Status startDetachedThread(const char* what, std::function<void()> body) {
  std::thread thread;
  Status started = startThread(what, std::move(body), &thread);
  // A thread still joinable when its destructor runs would end the process; after a failed start
  // it is not joinable.
  if (started.ok()) thread.detach();
  return started;
}

namespace hooks {

void setThreadStartFault(ThreadStartFault fault) { gFault.store(fault, std::memory_order_release); }

}  // namespace hooks

std::size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  // hardware_concurrency may answer 0 when it cannot tell.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace zqv::platform

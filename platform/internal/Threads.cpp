#include "internal/Threads.h"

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

bool startThread(const char* what, std::function<void()> body, std::thread* thread,
                 std::string* error) {
  const hooks::ThreadStartFault fault = gFault.load(std::memory_order_acquire);
  int cause = 0;
  if (fault != nullptr && fault(what)) {
    cause = EAGAIN;
  } else {
    try {
      *thread = std::thread(std::move(body));
      return true;
    } catch (const std::system_error& failure) {
      cause = failure.code().value();
    } catch (const std::bad_alloc&) {
      cause = ENOMEM;
    }
  }
  if (error != nullptr) {
    *error = std::string("cannot start ") + what + ": " + std::strerror(cause);
  }
  return false;
}

bool startDetachedThread(const char* what, std::function<void()> body, std::string* error) {
  std::thread thread;
  if (!startThread(what, std::move(body), &thread, error)) return false;
  thread.detach();
  return true;
}

namespace hooks {

void setThreadStartFault(ThreadStartFault fault) { gFault.store(fault, std::memory_order_release); }

}  // namespace hooks
}  // namespace zqv::platform

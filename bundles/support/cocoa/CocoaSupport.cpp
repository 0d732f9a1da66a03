#include "cocoa/CocoaSupport.h"

#include <cstdlib>

#include "cocoa/ExceptionBridge.h"
#include "zqv/appkit.h"
#include "zqv/objc.h"

namespace {

// This plug-in's own state; each bundle of the family has its own copy.
bool cocoaSupportStarted = false;
// Only the low 32 bits are ever set and compared.
std::uint64_t residentBaseline = 0;
id currentPool = nil;
id previousPool = nil;

// The resident size in bytes from the task's basic information, or false when it cannot be read.
bool ReadResidentSize(std::uint32_t* residentSize) {
  integer_t info[TASK_BASIC_INFO_COUNT] = {};
  mach_msg_type_number_t count = TASK_BASIC_INFO_COUNT;
  if (task_info(mach_task_self(), TASK_BASIC_INFO, info, &count) != KERN_SUCCESS) return false;
  *residentSize = static_cast<std::uint32_t>(info[2]);
  return true;
}

void TakeBaseline() {
  std::uint32_t residentSize = 0;
  if (ReadResidentSize(&residentSize)) residentBaseline = residentSize;
}

id NewPool() {
  id pool = zqv::rt::send<id>(zqv::rt::lookUpClass("NSAutoreleasePool"), zqv::rt::sel("alloc"));
  return zqv::rt::send<id>(pool, zqv::rt::sel("init"));
}

void AddToDepth(SInt32 change) {
  SInt32 depth = 0;
  if (Gestalt(kCallbackDepthSelector, &depth) != noErr) return;
  SetGestaltValue(kCallbackDepthSelector, depth + change);
}

}  // namespace

void EnsureCocoaSupport() {
  if (cocoaSupportStarted) return;
  // Set before the start-up runs, so that a start-up re-entered from within does not run twice.
  cocoaSupportStarted = true;
  InitCocoaSupport(true);
}

void InitCocoaSupport(bool installExceptionHandler) {
  NSApplicationLoad();
  zqv::rt::send<id>(zqv::rt::lookUpClass("NSApplication"), zqv::rt::sel("sharedApplication"));
  if (installExceptionHandler) NSSetUncaughtExceptionHandler(&FatalCocoaException);
  TakeBaseline();

  SInt32 depth = 0;
  // Any answer but "undefined selector" means another plug-in of the family owns the pool.
  if (Gestalt(kCallbackDepthSelector, &depth) != gestaltUndefSelectorErr) return;
  SetGestaltValue(kCallbackDepthSelector, 1);
  currentPool = NewPool();
  // The timer is never removed, so its reference is not kept.
  EventLoopTimerRef timer = nullptr;
  InstallEventLoopTimer(GetCurrentEventLoop(), kPoolRecycleInterval, kPoolRecycleInterval,
                        &RecyclePoolTimer, nullptr, &timer);
}

void EnterHostCallback() { AddToDepth(+1); }
void LeaveHostCallback() { AddToDepth(-1); }

void RecyclePoolTimer(EventLoopTimerRef, void*) {
  SInt32 depth = 0;
  Gestalt(kCallbackDepthSelector, &depth);
  // A host event handler is running somewhere in the family, or nothing has started.
  if (depth != 1) return;

  std::uint32_t residentSize = 0;
  if (ReadResidentSize(&residentSize)) {
    const auto moved = static_cast<std::int32_t>(
        residentSize - static_cast<std::uint32_t>(residentBaseline & 0xFFFFFFFFu));
    // The absolute value of INT32_MIN does not fit in 32 bits; it is far above the threshold.
    const std::int64_t distance = std::llabs(static_cast<std::int64_t>(moved));
    if (distance <= kPoolRecycleThreshold) return;
  }

  // The pool retired last time is released now; the one in place is retired and a new one put
  // in place after it.
  zqv::rt::release(previousPool);
  previousPool = currentPool;
  currentPool = NewPool();
  TakeBaseline();
}

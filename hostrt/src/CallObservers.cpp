// Call observers: the host program's own checks told of the calls it makes and of the objects
// destroyed.
#include <algorithm>

#include "RuntimeState.h"

namespace zqv::host {

namespace {

// Observers are only added, never removed: a call reads them without a lock. A slot taken but
// not filled yet reads as null.
constexpr std::size_t kMaxObservers = 8;
constinit std::atomic<CallObserver*> gObservers[kMaxObservers] = {};
constinit std::atomic<std::size_t> gObserverCount{0};

}  // namespace

void addCallObserver(CallObserver& observer) {
  const std::size_t slot = gObserverCount.fetch_add(1);
  if (slot >= kMaxObservers) throw HostError("no more than 8 call observers");
  gObservers[slot].store(&observer);
}

namespace detail {

void notifyCalled(HostObject object, std::string_view method, const Value& result) {
  const std::size_t count = std::min(gObserverCount.load(), kMaxObservers);
  for (std::size_t i = 0; i < count; ++i) {
    if (CallObserver* observer = gObservers[i].load()) observer->called(object, method, result);
  }
}

void notifyDestroyed(HostObject object) {
  const std::size_t count = std::min(gObserverCount.load(), kMaxObservers);
  for (std::size_t i = 0; i < count; ++i) {
    if (CallObserver* observer = gObservers[i].load()) observer->destroyed(object);
  }
}

}  // namespace detail

}  // namespace zqv::host

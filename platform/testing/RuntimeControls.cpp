// Message recording and class hiding, over the runtime's send observer and class filter.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/Hooks.h"
#include "internal/ThreadSafety.h"
#include "zqv/testing/platform_testing.h"

namespace zqv::platform::testing {
namespace {

struct Recording {
  Mutex mutex;
  bool on ZQV_GUARDED_BY(mutex) = false;
  std::vector<SentMessage> messages ZQV_GUARDED_BY(mutex);
};
Recording& recording() {
  static auto* r = new Recording;
  return *r;
}

void recordSend(const char* receiverClass, bool toClass, const char* selector) {
  // Built before the lock is taken, so the mutex covers just the check and the append.
  SentMessage m{receiverClass, toClass, selector};
  Recording& r = recording();
  MutexLock lock(r.mutex);
  // Drops a send that reaches the observer after stopRecording cleared the flag but before the
  // observer was removed.
  if (r.on) r.messages.push_back(std::move(m));
}

struct Hidden {
  SharedMutex mutex;
  std::unordered_set<std::string> names ZQV_GUARDED_BY(mutex);
};
Hidden& hidden() {
  static auto* h = new Hidden;
  return *h;
}

bool isHidden(const char* name) {
  Hidden& h = hidden();
  // Lookups share the lock, so threads asking at the same time do not hold each other up.
  ReaderLock lock(h.mutex);
  return h.names.count(name) != 0;
}

}  // namespace

void hideClass(const char* name, bool hide) {
  if (name == nullptr) return;
  Hidden& h = hidden();
  bool any;
  {
    WriterLock lock(h.mutex);
    if (hide) {
      // Names form a set, so hiding a class twice still takes one call to show it again.
      h.names.insert(name);
    } else {
      h.names.erase(name);
    }
    // The filter stays while a name is left: after hiding two classes, showing one keeps it and
    // showing the other removes it.
    any = !h.names.empty();
  }
  hooks::setHiddenClassFilter(any ? &isHidden : nullptr);
}

void startRecording() {
  Recording& r = recording();
  {
    MutexLock lock(r.mutex);
    r.messages.clear();
    r.on = true;
  }
  hooks::setSendObserver(&recordSend);
}

// Messages are kept for recordedMessages and countSent until the next startRecording.
void stopRecording() {
  Recording& r = recording();
  {
    MutexLock lock(r.mutex);
    r.on = false;
  }
  hooks::setSendObserver(nullptr);
}

std::vector<SentMessage> recordedMessages() {
  Recording& r = recording();
  MutexLock lock(r.mutex);
  return r.messages;
}

// An empty receiverClass matches every receiver, while the selector must always match. Sends to a
// class and to its instances are counted alike.
std::size_t countSent(std::string_view receiverClass, std::string_view selector) {
  Recording& r = recording();
  MutexLock lock(r.mutex);
  return static_cast<std::size_t>(
      std::count_if(r.messages.begin(), r.messages.end(), [&](const SentMessage& m) {
        return (receiverClass.empty() || m.receiverClass == receiverClass) &&
               m.selector == selector;
      }));
}

}  // namespace zqv::platform::testing

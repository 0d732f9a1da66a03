// Gestalt: one table of selector values for the whole process. It lives in the platform's
// shared library, so every plug-in bundle loaded into the process sees the same values.
#include <unordered_map>

#include "internal/ThreadSafety.h"
#include "zqv/carbon.h"

namespace {

struct GestaltTable {
  zqv::Mutex mutex;
  std::unordered_map<OSType, SInt32> values ZQV_GUARDED_BY(mutex);
};

// Never destroyed: a bundle's static destructor or another thread may still ask for a value
// while the process exits.
GestaltTable& table() {
  static GestaltTable* theTable = new GestaltTable;
  return *theTable;
}

}  // namespace

extern "C" {

OSErr Gestalt(OSType selector, SInt32* response) {
  GestaltTable& t = table();
  zqv::MutexLock lock(t.mutex);
  auto found = t.values.find(selector);
  if (found == t.values.end()) return gestaltUndefSelectorErr;
  if (response == nullptr) return paramErr;
  *response = found->second;
  return noErr;
}

OSErr SetGestaltValue(OSType selector, SInt32 newValue) {
  GestaltTable& t = table();
  zqv::MutexLock lock(t.mutex);
  t.values[selector] = newValue;
  return noErr;
}
}

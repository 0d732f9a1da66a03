// The settings a test changes and what it reads back.
#include "RuntimeState.h"
#include "zqv/host/Testing.h"

namespace zqv::host {

using detail::state;

void TestHooks::setHostVersion(std::optional<double> version) {
  auto& s = state();
  zqv::MutexLock lock(s.mutex);
  s.hostVersion = version;
}
std::optional<double> TestHooks::hostVersion() {
  auto& s = state();
  zqv::MutexLock lock(s.mutex);
  return s.hostVersion;
}
void TestHooks::hideEntry(const std::string& name, bool hidden) {
  auto& s = state();
  zqv::MutexLock lock(s.mutex);
  if (hidden)
    s.hidden.insert(name);
  else
    s.hidden.erase(name);
}
// A second call replaces the number instead of adding to it: 2 and then 3 leaves 3.
void TestHooks::failLookups(const std::string& name, int times) {
  auto& s = state();
  zqv::MutexLock lock(s.mutex);
  s.failing[name] = times;
}
std::size_t TestHooks::lookupCount(const std::string& name) {
  auto& s = state();
  zqv::MutexLock lock(s.mutex);
  // find is used because indexing the map would add an entry for a name that was never looked up.
  auto found = s.lookups.find(name);
  return found == s.lookups.end() ? 0 : found->second;
}
std::vector<std::int32_t> TestHooks::announcedVersions() {
  auto& s = state();
  zqv::MutexLock lock(s.mutex);
  return s.announced;
}

// Settings and records go back to their start, but the running totals that counters() reports and
// the set of live strings are kept. A test should therefore compare totals taken before and after
// its work.
void TestHooks::reset() {
  auto& s = state();
  zqv::MutexLock lock(s.mutex);
  // Checked before anything is cleared and under the same lock, so a refused reset leaves the
  // state as it was.
  if (!s.objects.empty())
    throw HostError("cannot reset the runtime while " + std::to_string(s.objects.size()) +
                    " host objects are alive");
  // The version returns to the default, not to an empty optional.
  s.hostVersion = kDefaultHostVersion;
  s.hidden.clear();
  s.failing.clear();
  s.lookups.clear();
  s.announced.clear();
  s.classes.clear();
  s.registrations.clear();
  s.loadErrors.clear();
  s.messageBoxes.clear();
  s.faults.clear();
}

std::vector<RegistrationRecord> TestHooks::registrations() {
  auto& s = state();
  zqv::MutexLock lock(s.mutex);
  return s.registrations;
}
std::vector<std::string> TestHooks::messageBoxes() {
  auto& s = state();
  zqv::MutexLock lock(s.mutex);
  return s.messageBoxes;
}
void TestHooks::clearMessageBoxes() {
  auto& s = state();
  zqv::MutexLock lock(s.mutex);
  s.messageBoxes.clear();
}
std::vector<std::string> TestHooks::faults() {
  auto& s = state();
  zqv::MutexLock lock(s.mutex);
  return s.faults;
}
// The totals are read before the lock is taken, the live counts and faults under it. While other
// threads work, created minus destroyed may thus differ from objectsAlive.
Counters TestHooks::counters() {
  auto& s = state();
  Counters out;
  out.objectsCreated = s.objectsCreated.load();
  out.objectsDestroyed = s.objectsDestroyed.load();
  out.stringsBuilt = s.stringsBuilt.load();
  out.unlockStringCalls = s.unlockStringCalls.load();
  out.lockObjectCalls = s.lockObjectCalls.load();
  out.unlockObjectCalls = s.unlockObjectCalls.load();
  zqv::MutexLock lock(s.mutex);
  out.objectsAlive = s.objects.size();
  out.stringsAlive = s.strings.size();
  out.faults = s.faults.size();
  return out;
}

REALEntryResolver TestHooks::resolver() {
  // Called for its effect alone, so that state() has run before the caller can use the resolver.
  state();
  return &detail::resolveEntry;
}

}  // namespace zqv::host

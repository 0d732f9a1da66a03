// Settings a test (or a diagnostic tool such as zqv-host) changes in the host runtime, and what
// it reads back: the entries the resolver hides or fails, the version the host announces, the
// registrations as they happened, counters of holds and strings, faults and message boxes.
// A host program needs none of this; zqv/host/Runtime.h is its API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zqv/host/Runtime.h"

namespace zqv::host {

// The version "REALGetRBVersion" answers unless a test sets another one.
inline constexpr double kDefaultHostVersion = 2023.0;

// One call of "PluginRegisterClass", in order, whether or not it succeeded.
struct RegistrationRecord {
  std::string className;
  const ClassDefinition* record = nullptr;
  bool compactMethods = false;
  std::string error;  // empty when the class was registered
};

// Counters a test reads to check that holds and strings are released exactly once.
struct Counters {
  std::size_t objectsCreated = 0;
  std::size_t objectsDestroyed = 0;
  std::size_t objectsAlive = 0;
  std::size_t stringsBuilt = 0;  // every host string made, by plug-ins or by the runtime
  std::size_t stringsAlive = 0;
  std::size_t unlockStringCalls = 0;  // calls of "REALUnlockString"
  std::size_t lockObjectCalls = 0;    // calls of "REALLockObject"
  std::size_t unlockObjectCalls = 0;  // calls of "REALUnlockObject"
  std::size_t faults = 0;             // misuses seen (see TestHooks::faults)
};

// The test settings and observations of the one Runtime (each call makes it if need be).
class TestHooks {
 public:
  TestHooks() = delete;

  // ---- Settings a test may change before loading ------------------------------------------
  // What "REALGetRBVersion" answers: a number (NaN included), or nullopt for a host that has
  // no such entry (the resolver then answers null for that name).
  static void setHostVersion(std::optional<double> version);
  static std::optional<double> hostVersion();
  // Entry names the resolver answers null for.
  static void hideEntry(const std::string& name, bool hidden = true);
  // The next `times` lookups of `name` answer null; later ones find the entry.
  static void failLookups(const std::string& name, int times);
  // How often the resolver was asked for `name` since the last reset.
  static std::size_t lookupCount(const std::string& name);
  // The versions passed to "RegisterPluginVersion", in order.
  static std::vector<std::int32_t> announcedVersions();

  // Forgets every registered class and every setting above (the bundles stay loaded), and
  // clears the registrations, message boxes, faults and lookup counts. HostError while objects
  // are alive.
  static void reset();

  // ---- What tests observe -------------------------------------------------------------------
  static std::vector<RegistrationRecord> registrations();
  // The texts shown with "RuntimeMsgBox", in order (the null string shows as ""). Each is also
  // printed to standard error.
  static std::vector<std::string> messageBoxes();
  static void clearMessageBoxes();
  // Misuses of the host entries (an unknown object or string handle, a release too many, an
  // unknown property...), each also printed to standard error.
  static std::vector<std::string> faults();
  static Counters counters();
  // The resolver handed to REALPluginMain, for tests that call an entry themselves.
  static REALEntryResolver resolver();
};

}  // namespace zqv::host

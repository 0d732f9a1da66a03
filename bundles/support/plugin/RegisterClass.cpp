#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

#include "host/HostEntries.h"
#include "plugin/Registration.h"
#include "zqv/carbon.h"

namespace {

constexpr double kCompactMethodsBelowVersion = 5.9;

// Records whose method table has been converted already: the conversion reads 16-byte rows,
// so it must never run twice on one record (REALPluginMain may be called more than once).
std::set<const ClassDefinition*>& convertedRecords() {
  static std::set<const ClassDefinition*> records;
  return records;
}

bool hostIsOld() {
  auto getVersion = host::CachedREALGetRBVersion();
  if (getVersion == nullptr) return true;
  double version = getVersion();
  // A NaN compares false, so it counts as not old, as 5.9 itself does.
  return version < kCompactMethodsBelowVersion;
}

void convertToCompactMethods(ClassDefinition* definition) {
  if (convertedRecords().count(definition) != 0) return;
  const std::size_t count = definition->methodCount;
  if (count == 0 || definition->methods == nullptr) return;
  auto* table = reinterpret_cast<CompactMethodDefinition*>(
      NewPtr(static_cast<Size>(count * sizeof(CompactMethodDefinition))));
  // Without memory for the compact table the record keeps its full table, so it never points
  // to a missing one.
  if (table == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    const MethodDefinition& full = definition->methods[i];
    table[i].handler = full.handler;
    table[i].setter = full.setter;
    table[i].declaration = full.declaration;
  }
  definition->methods = reinterpret_cast<MethodDefinition*>(table);
  convertedRecords().insert(definition);
}

}  // namespace

void RegisterClassWithHost(ClassDefinition* definition) {
  auto registerClass = host::CachedPluginRegisterClass();
  if (hostIsOld()) convertToCompactMethods(definition);
  if (registerClass != nullptr) registerClass(definition);
}

// The engine table and the choice of the engine that speech uses.
#include <map>
#include <mutex>
#include <vector>

#include "engine/core/Engine.h"

namespace zqv::engine {

// Keeps the speech engines in order of preference and settles which one speaks. Registration and
// selection change the table under its mutex, while choosing or opening works on a copy taken
// under it. Initialising a chosen engine is a separate step, whose outcome is remembered per
// engine.
Engine& espeakEngine();

Engine::~Engine() = default;

namespace {

struct Table {
  std::mutex mutex;
  // In order of preference.
  std::vector<EngineEntry> entries{
      {"espeak", "espeak-ng", nullptr, &espeakEngine, false},
  };
  std::string selected;  // empty for the automatic choice
};
Table& table() {
  // Never destroyed, so threads still running at process exit can use it.
  static auto* t = new Table;
  return *t;
}

struct InitState {
  std::uint64_t generation = 0;
  Status status;
};
std::map<Engine*, InitState> gInit;  // engine thread only

}  // namespace

void registerEngine(const EngineEntry& entry) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (EngineEntry& existing : t.entries) {
    if (std::string_view(existing.name) == entry.name) {
      // Replaced in place, so the entry keeps its rank in the order of preference.
      existing = entry;
      return;
    }
  }
  t.entries.push_back(entry);
}

void selectEngine(std::string_view name) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.selected = std::string(name);
}

StatusOr<Engine*> chosenEngine() {
  std::vector<EngineEntry> entries;
  std::string selected;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // Copied so that probes and open functions run without the mutex held.
    entries = t.entries;
    selected = t.selected;
  }
  std::string why;
  for (const EngineEntry& entry : entries) {
    if (selected.empty() ? entry.demandOnly : selected != entry.name) continue;
    // A named engine is opened without a probe, even if it is demandOnly.
    if (!selected.empty()) return &entry.open();
    Status probed = entry.probe != nullptr ? entry.probe() : Status();
    if (probed.ok()) return &entry.open();
    why += std::string(why.empty() ? "" : "; ") + entry.description + ": " + probed.message();
  }
  if (!selected.empty())
    return Status::error("there is no speech engine named \"" + selected + "\"");
  return Status::error("no speech engine can be used here (" + why + ")");
}

StatusOr<Engine*> initializedEngine(Engine* engine) {
  // An engine is initialised once; again whenever its voices change.
  auto found = gInit.find(engine);
  if (found == gInit.end() || found->second.generation != engine->voiceGeneration()) {
    InitState state;
    // Read before initialize(): if the generation moves on meanwhile, the older number stored here
    // makes the next call initialise again. A failure is stored too, and returned until the
    // generation changes.
    state.generation = engine->voiceGeneration();
    state.status = engine->initialize();
    found = gInit.insert_or_assign(engine, state).first;
  }
  if (!found->second.status.ok()) return found->second.status;
  return engine;
}

void openEngines() {
  std::vector<EngineEntry> entries;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    entries = t.entries;
  }
  for (const EngineEntry& entry : entries) entry.open();
}

}  // namespace zqv::engine

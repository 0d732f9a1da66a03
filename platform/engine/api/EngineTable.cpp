// The engine table and the choice of the engine that speech uses.
#include <algorithm>
#include <map>
#include <vector>

#include "engine/api/Engine.h"
#include "internal/ThreadSafety.h"

namespace zqv::engine {

Engine::~Engine() = default;

namespace {

struct Table {
  Mutex mutex;
  // In order of preference; each engine adds its own.
  std::vector<EngineEntry> entries ZQV_GUARDED_BY(mutex);
  std::string selected ZQV_GUARDED_BY(mutex);  // empty for the automatic choice
};
Table& table() {
  // Made at the first call and never destroyed, so an engine that registers while its library
  // loads finds it ready, and a thread still running at process exit can use it.
  static auto* t = new Table;
  return *t;
}

// The outcome of an engine's last initialisation, failures included: a failed engine is not tried
// again until its voice generation changes.
struct InitState {
  std::uint64_t generation = 0;
  Status status;
};
std::map<Engine*, InitState> gInit;  // engine thread only

}  // namespace

void registerEngine(const EngineEntry& entry) {
  Table& t = table();
  MutexLock lock(t.mutex);
  // Erased before the place is sought, so a replacement with another preference moves to its new
  // place.
  std::erase_if(t.entries, [&](const EngineEntry& existing) {
    return std::string_view(existing.name) == entry.name;
  });
  // The first entry of a strictly higher preference: with 0 and 10 in the table, a new 0 goes
  // between them and a new 10 at the end.
  const auto after = std::find_if(t.entries.begin(), t.entries.end(), [&](const EngineEntry& e) {
    return e.preference > entry.preference;
  });
  t.entries.insert(after, entry);
}

// The name is not checked here; an unknown one shows as kNotFound when the engine is chosen.
void selectEngine(std::string_view name) {
  Table& t = table();
  MutexLock lock(t.mutex);
  t.selected = std::string(name);
}

namespace {

// The engines chosenEngines() answers, or why there are none.
StatusOr<std::vector<Engine*>> choose(bool all, std::vector<std::string>* passedOver) {
  std::vector<EngineEntry> entries;
  std::string selected;
  {
    // Copied so that probes and open() run without the lock; one that registered or selected an
    // engine would otherwise deadlock.
    Table& t = table();
    MutexLock lock(t.mutex);
    entries = t.entries;
    selected = t.selected;
  }
  std::string why;
  std::vector<Engine*> chosen;
  for (const EngineEntry& entry : entries) {
    if (selected.empty() ? entry.demandOnly : selected != entry.name) continue;
    // A named engine is taken without its probe, even when demand-only, and `passedOver` gets
    // nothing.
    if (!selected.empty()) return std::vector<Engine*>{&entry.open()};
    Status probed = entry.probe != nullptr ? entry.probe() : Status();
    if (probed.ok()) {
      chosen.push_back(&entry.open());
      // Later entries are then neither probed nor opened.
      if (!all) break;
      continue;
    }
    why += std::string(why.empty() ? "" : "; ") + entry.description + ": " + probed.message();
    if (passedOver != nullptr) {
      passedOver->push_back(std::string(entry.description) + ": " + probed.message());
    }
  }
  if (!chosen.empty()) return chosen;
  if (!selected.empty())
    return Status(StatusCode::kNotFound, "there is no speech engine named \"" + selected + "\"");
  return Status(StatusCode::kUnavailable, "no speech engine can be used here (" + why + ")");
}

}  // namespace

StatusOr<Engine*> chosenEngine() {
  StatusOr<std::vector<Engine*>> chosen = choose(false, nullptr);
  if (!chosen.ok()) return chosen.status();
  // A successful choose() holds at least one engine, so front() is valid.
  return chosen->front();
}

std::vector<Engine*> chosenEngines(std::vector<std::string>* passedOver) {
  StatusOr<std::vector<Engine*>> chosen = choose(true, passedOver);
  return chosen.ok() ? std::move(*chosen) : std::vector<Engine*>();
}

StatusOr<Engine*> initializedEngine(Engine* engine) {
  // An engine is initialised once; again whenever its voices change.
  auto found = gInit.find(engine);
  if (found == gInit.end() || found->second.generation != engine->voiceGeneration()) {
    InitState state;
    // Read before initialize(), so that a change of voices during it leads to another
    // initialisation at the next call.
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
    MutexLock lock(t.mutex);
    entries = t.entries;
  }
  // Demand-only entries are opened too, and no probe is asked.
  for (const EngineEntry& entry : entries) entry.open();
}

}  // namespace zqv::engine

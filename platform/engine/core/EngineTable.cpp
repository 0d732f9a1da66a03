// The engine table and the choice of the engine that speech uses.
#include <cstdlib>
#include <map>
#include <mutex>

#include "engine/core/Engine.h"
#include "zqv/platform_testing.h"

namespace zqv::engine {

Engine& espeakEngine();
Engine& scriptedEngine();

Engine::~Engine() = default;

namespace {

std::mutex gChoiceMutex;
std::string gTestChoice;  // guarded by gChoiceMutex; empty when no test chose an engine

struct InitState {
  std::uint64_t generation = 0;
  bool ok = false;
  std::string error;
};
std::map<Engine*, InitState> gInit;  // engine thread only

}  // namespace

Engine* engineNamed(std::string_view name) {
  if (name == "espeak") return &espeakEngine();
  if (name == "scripted") return &scriptedEngine();
  return nullptr;
}

// The name of the engine to use: a test's choice, else the setting, else the table's first.
std::string chosenEngineName() {
  std::string name;
  {
    std::lock_guard lock(gChoiceMutex);
    name = gTestChoice;
  }
  if (name.empty()) {
    const char* setting = std::getenv("ZQV_SPEECH_ENGINE");
    name = setting != nullptr && *setting != 0 ? setting : "espeak";
  }
  return name;
}

Engine* selectedEngine(std::string* error) {
  std::string name = chosenEngineName();
  Engine* engine = engineNamed(name);
  if (engine == nullptr) {
    *error = "there is no speech engine named \"" + name + "\"";
    return nullptr;
  }
  // An engine is initialised once; the scripted engine again whenever its script changes.
  auto found = gInit.find(engine);
  if (found == gInit.end() || found->second.generation != engine->voiceGeneration()) {
    InitState state;
    state.generation = engine->voiceGeneration();
    state.ok = engine->initialize(&state.error);
    found = gInit.insert_or_assign(engine, state).first;
  }
  if (!found->second.ok) {
    *error = found->second.error;
    return nullptr;
  }
  return engine;
}

}  // namespace zqv::engine

namespace zqv::platform::testing {

void useSpeechEngine(const char* name) {
  std::lock_guard lock(zqv::engine::gChoiceMutex);
  zqv::engine::gTestChoice = name != nullptr ? name : "";
}

}  // namespace zqv::platform::testing

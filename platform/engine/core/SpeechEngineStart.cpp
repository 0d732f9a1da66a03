// Starting the speech engine ahead of the first synthesizer, and what programs ask about it
// (zqv/speech_engine.h, zqv/speech_engine_worker.h).
#include "engine/core/SpeechCore.h"
#include "zqv/engine_worker/start.h"
#include "zqv/speech_engine.h"
#include "zqv/speech_engine_worker.h"

namespace zqv::speech {

void startSpeechEngine() {
  // Only the engine that speech would use first: the others start when a voice of theirs is.
  StatusOr<engine::Engine*> chosen = engine::chosenEngine();
  if (chosen.ok()) (*chosen)->startAhead(nullptr);
}

void startSpeechEngine(const engine::worker::StartedWorker& worker) {
  StatusOr<engine::Engine*> chosen = engine::chosenEngine();
  if (!chosen.ok() || !(*chosen)->startAhead(&worker)) engine::worker::endWorkerProcess(worker);
}

std::string speechEngineProblem() {
  engine::EngineSnapshot snapshot = engine::engineSnapshot();
  return snapshot.engine == nullptr ? snapshot.error : std::string();
}

std::string speechVoiceEngine(const std::string& voice) {
  const std::optional<engine::CatalogueVoice> found =
      engine::engineSnapshot().catalogue->resolve(voice);
  return found ? found->engine : std::string();
}

}  // namespace zqv::speech

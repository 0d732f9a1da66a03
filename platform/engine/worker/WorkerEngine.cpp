// The espeak-ng engine. espeak-ng runs in the engine pool's worker processes (WorkerPool.h), never
// in this process: it keeps global state and has memory faults on some inputs.
#include <string>

#include "engine/core/Engine.h"
#include "engine/core/SpeechCore.h"
#include "engine/worker/WorkerPool.h"
#include "zqv/speech_engine.h"

namespace zqv::engine {
namespace {

class EspeakEngine final : public Engine {
 public:
  const char* name() const override { return "espeak"; }

  Status initialize() override {
    StatusOr<int> rate = worker::poolHello();
    if (!rate.ok()) return rate.status();
    rate_ = *rate;
    return {};
  }

  int sampleRate() const override { return rate_; }

  StatusOr<std::vector<EngineVoice>> listVoices() override { return worker::poolListVoices(); }

  Status synthesize(const VoiceChoice& voice, const SynthParams& params, std::string_view input,
                    bool ssml, bool phonemes, SynthOutput& out) override {
    return worker::poolSynthesize(voice, params, input, ssml, phonemes, out);
  }

  bool concurrent() const override { return true; }

  std::string textToPhonemes(const VoiceChoice& voice, std::string_view input, bool ssml,
                             bool phonemes, PhonemeNotation notation) override {
    return worker::poolPhonemes(voice, input, ssml, phonemes, notation);
  }

 private:
  int rate_ = 0;
};

}  // namespace

Engine& espeakEngine() {
  // Never destroyed: the threads that synthesise ahead may use it until the process ends.
  static auto* engine = new EspeakEngine;
  return *engine;
}

}  // namespace zqv::engine

namespace zqv::speech {

void startSpeechEngine() {
  // Only when espeak-ng is the engine that speech would use.
  StatusOr<engine::Engine*> chosen = engine::chosenEngine();
  if (chosen.ok() && *chosen == &engine::espeakEngine()) engine::worker::poolStartFirstWorker();
}

void startSpeechEngine(const engine::worker::StartedWorker& worker) {
  StatusOr<engine::Engine*> chosen = engine::chosenEngine();
  if (chosen.ok() && *chosen == &engine::espeakEngine()) {
    engine::worker::poolStartFirstWorker(worker);
  } else {
    engine::worker::poolEndWorker(worker);
  }
}

std::string speechEngineProblem() {
  engine::EngineSnapshot snapshot = engine::engineSnapshot();
  return snapshot.engine == nullptr ? snapshot.error : std::string();
}

}  // namespace zqv::speech

// The espeak-ng engine. espeak-ng runs in the engine pool's worker processes (WorkerPool.h), never
// in this process: it keeps global state and has memory faults on some inputs.
#include <string>

#include "engine/api/Engine.h"
#include "engine/worker/WorkerPool.h"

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
  bool readsVoiceElements() const override { return true; }
  std::size_t piecesAtOnce() const override { return worker::poolLimit(); }

  bool startAhead(const worker::StartedWorker* started) override {
    if (started != nullptr) {
      worker::poolStartFirstWorker(*started);
    } else {
      worker::poolStartFirstWorker();
    }
    return true;
  }

  std::string textToPhonemes(const VoiceChoice& voice, std::string_view input, bool ssml,
                             bool phonemes, PhonemeNotation notation) override {
    return worker::poolPhonemes(voice, input, ssml, phonemes, notation);
  }

 private:
  int rate_ = 0;
};

Engine& espeakEngine() {
  // Never destroyed: the threads that synthesise ahead may use it until the process ends.
  static auto* engine = new EspeakEngine;
  return *engine;
}

[[maybe_unused]] const bool gRegistered =
    (registerEngine({"espeak", "espeak-ng", nullptr, &espeakEngine, false, 0}), true);

}  // namespace
}  // namespace zqv::engine

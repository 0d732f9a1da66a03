// The flite engine. flite runs in worker processes of its own pool (zqv-flite-worker, see
// WorkerPool.h and FliteBackend.cpp), never in this process: it keeps global state, calls rand()
// and ends the process on some faults. Its pool is started when a flite voice first speaks; its
// voices are the ones the worker is linked with (FliteVoices.h), listed without starting it.
#include <unistd.h>

#include <string>

#include "engine/api/Engine.h"
#include "engine/worker/FliteVoices.h"
#include "engine/worker/WorkerPool.h"

namespace zqv::engine {
namespace {

constexpr int kFliteRate = 16000;

class FliteEngine final : public Engine {
 public:
  const char* name() const override { return "flite"; }

  Status initialize() override { return {}; }

  int sampleRate() const override { return rate_; }

  bool useSampleRate(int rate) override {
    // Before the first worker: every worker is started with the rate.
    rate_ = rate;
    worker::setPoolArgument(worker::kFliteWorker, "--rate=" + std::to_string(rate));
    return true;
  }

  StatusOr<std::vector<EngineVoice>> listVoices() override {
    std::vector<EngineVoice> voices;
    for (const worker::FliteVoiceInfo& info : worker::kFliteVoices) {
      EngineVoice voice;
      voice.identifier = info.identifier;
      voice.name = info.name;
      voice.languages = {worker::kFliteLanguage};
      voice.gender = info.gender;
      voice.age = info.age;
      voice.genderVariant = false;
      voices.push_back(std::move(voice));
    }
    return voices;
  }

  Status synthesize(const VoiceChoice& voice, const SynthParams& params, std::string_view input,
                    bool ssml, bool phonemes, SynthOutput& out) override {
    return worker::poolSynthesize(voice, params, input, ssml, phonemes, out, worker::kFliteWorker);
  }

  bool concurrent() const override { return true; }
  std::size_t piecesAtOnce() const override { return worker::poolLimit(worker::kFliteWorker); }

  std::string textToPhonemes(const VoiceChoice& voice, std::string_view input, bool ssml,
                             bool phonemes, PhonemeNotation notation) override {
    return worker::poolPhonemes(voice, input, ssml, phonemes, notation, worker::kFliteWorker);
  }

 private:
  int rate_ = kFliteRate;
};

Engine& fliteEngine() {
  // Never destroyed: the threads that synthesise ahead may use it until the process ends.
  static auto* engine = new FliteEngine;
  return *engine;
}

// flite can be used when its worker is installed and flite's library is where the worker was
// built against it (Debian's libflite1, which has every voice).
Status probeFlite() {
  static const Status probed = [] {
    if (worker::workerProgramPath(worker::kFliteWorker).empty()) {
      return Status(StatusCode::kNotFound, std::string("its worker (") + worker::kFliteWorker +
                                               ") is not installed beside the platform");
    }
    if (::access(ZQV_FLITE_LIBRARY, R_OK) != 0) {
      return Status(StatusCode::kNotFound,
                    "its library (libflite1, " ZQV_FLITE_LIBRARY ") is not installed");
    }
    return Status();
  }();
  return probed;
}

[[maybe_unused]] const bool gRegistered =
    (registerEngine({"flite", "flite", &probeFlite, &fliteEngine, false, 10}), true);

}  // namespace
}  // namespace zqv::engine

// The espeak-ng engine. espeak-ng keeps global state, so every call below runs on the engine
// thread. It runs in synchronous mode: espeak_Synth returns when the piece is done, and the
// synthesis callback receives the samples in chunks together with the events that precede them.
// Stopping is answering 1 from the callback.
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "engine/core/Engine.h"

namespace zqv::engine {
namespace {

// Milliseconds of audio per callback: short enough that a stop takes effect at once.
constexpr int kBufferMilliseconds = 50;

class EspeakEngine final : public Engine {
 public:
  const char* name() const override { return "espeak"; }

  Status initialize() override {
    // Bit 0 of the options asks for phoneme events.
    rate_ = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kBufferMilliseconds, nullptr, 1);
    if (rate_ <= 0) {
      return Status::error("espeak-ng could not be initialised (its data was not found)");
    }
    espeak_SetSynthCallback(&EspeakEngine::callback);
    return {};
  }

  int sampleRate() const override { return rate_; }

  std::vector<EngineVoice> listVoices() override {
    std::vector<EngineVoice> voices;
    append(espeak_ListVoices(nullptr), voices);
    // Variants are listed only when asked for by their pseudo-language "variant".
    espeak_VOICE variants{};
    variants.languages = "variant";
    append(espeak_ListVoices(&variants), voices);
    return voices;
  }

  Status synthesize(const VoiceChoice& voice, const SynthParams& params, std::string_view input,
                    bool ssml, bool phonemes, SynthOutput& out) override {
    if (Status selected = selectVoice(voice); !selected.ok()) return selected;
    espeak_SetParameter(espeakRATE, params.rateWordsPerMinute, 0);
    espeak_SetParameter(espeakVOLUME, params.volumePercent, 0);
    espeak_SetParameter(espeakPITCH, params.pitch, 0);
    espeak_SetParameter(espeakRANGE, params.pitchRange, 0);
    std::string text(input);
    unsigned flags = espeakCHARS_UTF8 | espeakENDPAUSE;
    if (ssml) flags |= espeakSSML;
    if (phonemes) flags |= espeakPHONEMES;
    Context context{&out, rate_, false};
    current = &context;
    espeak_ERROR result =
        espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, flags, nullptr, nullptr);
    current = nullptr;
    if (result != EE_OK) {
      return Status::error("espeak-ng failed to synthesise (error " + std::to_string(int(result)) +
                           ")");
    }
    return {};
  }

  std::string textToPhonemes(const VoiceChoice& voice, std::string_view text) override {
    if (!selectVoice(voice).ok()) return {};
    std::string input(text);
    std::string result;
    const void* cursor = input.c_str();
    // Each call answers the phonemes of one clause and moves the cursor past it.
    while (cursor != nullptr) {
      const char* clause = espeak_TextToPhonemes(&cursor, espeakCHARS_UTF8, 0);
      if (clause == nullptr) break;
      std::string part(clause);
      while (!part.empty() && part.front() == ' ') part.erase(part.begin());
      if (part.empty()) continue;
      if (!result.empty()) result += ' ';
      result += part;
    }
    return result;
  }

 private:
  static void append(const espeak_VOICE** list, std::vector<EngineVoice>& voices) {
    for (const espeak_VOICE** v = list; v != nullptr && *v != nullptr; ++v) {
      const espeak_VOICE* voice = *v;
      if (voice->identifier == nullptr || voice->name == nullptr) continue;
      EngineVoice out;
      out.identifier = voice->identifier;
      out.name = voice->name;
      out.gender = voice->gender;
      // The languages are a list of (priority byte, zero-terminated name), ended by a zero byte.
      for (const char* l = voice->languages; l != nullptr && *l != 0;) {
        const char* language = l + 1;
        out.priorities.push_back(static_cast<unsigned char>(*l));
        out.languages.emplace_back(language);
        l = language + std::strlen(language) + 1;
      }
      voices.push_back(std::move(out));
    }
  }

  struct Context {
    SynthOutput* out;
    int rate;
    bool stopped;
  };

  Status selectVoice(const VoiceChoice& voice) {
    if (haveVoice_ && voice == current_) return {};
    std::string voiceName = voice.identifier;
    if (!voice.variant.empty()) voiceName += "+" + voice.variant;
    if (espeak_SetVoiceByName(voiceName.c_str()) != EE_OK) {
      haveVoice_ = false;
      return Status::error("espeak-ng has no voice \"" + voiceName + "\"");
    }
    current_ = voice;
    haveVoice_ = true;
    return {};
  }

  // Called by espeak-ng from inside espeak_Synth, on the engine thread. Nothing may be thrown
  // back through the C library.
  static int callback(short* wav, int count, espeak_EVENT* events) {
    Context* context = current;
    if (context == nullptr) return 0;
    if (context->stopped) return 1;
    try {
      for (espeak_EVENT* e = events; e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
        SynthEvent event;
        switch (e->type) {
          case espeakEVENT_WORD:
            event.kind = SynthEvent::Kind::kWord;
            break;
          case espeakEVENT_SENTENCE:
            event.kind = SynthEvent::Kind::kSentence;
            break;
          case espeakEVENT_MARK:
            event.kind = SynthEvent::Kind::kMark;
            if (e->id.name != nullptr) event.name = e->id.name;
            break;
          case espeakEVENT_PHONEME:
            event.kind = SynthEvent::Kind::kPhoneme;
            event.name.assign(e->id.string, strnlen(e->id.string, sizeof(e->id.string)));
            break;
          default:
            continue;
        }
        event.textPosition = e->text_position > 0 ? std::uint32_t(e->text_position) : 0;
        event.length = e->length > 0 ? std::uint32_t(e->length) : 0;
        event.frame = std::uint64_t(std::max(0, e->audio_position)) * context->rate / 1000;
        if (!context->out->event(event)) {
          context->stopped = true;
          return 1;
        }
      }
      if (wav != nullptr && count > 0 && !context->out->samples(wav, std::size_t(count))) {
        context->stopped = true;
        return 1;
      }
    } catch (...) {
      context->stopped = true;
      return 1;
    }
    return 0;
  }

  // The synthesis in progress. Only the engine thread reads or writes it.
  static inline Context* current = nullptr;

  int rate_ = 0;
  VoiceChoice current_;
  bool haveVoice_ = false;
};

}  // namespace

Engine& espeakEngine() {
  static EspeakEngine engine;
  return engine;
}

}  // namespace zqv::engine

// Speech engines: the backends that turn prepared text into samples and events.
//
// Every call of an engine is made on the one engine thread of the process (see SpeechCore.h),
// because the engines keep global state. Engines come from a table in preference order:
// "espeak" (espeak-ng), then nothing else. The "scripted" engine, a deterministic stand-in for
// tests, is used only when the setting ZQV_SPEECH_ENGINE or a test control names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zqv/export.h"

namespace zqv::engine {

// One voice as the engine lists it.
struct EngineVoice {
  std::string identifier;              // the engine's own name for the voice ("gmw/en-US")
  std::string name;                    // readable name ("English (America)")
  std::vector<std::string> languages;  // in the engine's order of preference ("en-us", "en")
  int gender = 0;                      // 0 not known, 1 male, 2 female
};

// The voice a synthesis uses: an engine voice and, optionally, one of its variants ("f3").
struct VoiceChoice {
  std::string identifier;
  std::string variant;
  bool operator==(const VoiceChoice&) const = default;
};

// Parameters of one piece of synthesis, already within the engine's limits.
struct SynthParams {
  int rateWordsPerMinute = 175;
  int volumePercent = 100;  // 0 to 100
  int pitch = 50;
  int pitchRange = 50;
};

// What an engine reports while it synthesises one piece of input. Positions are 1-based
// code-point positions into that piece; `frame` counts samples from the start of the piece.
struct SynthEvent {
  enum class Kind { kWord, kPhoneme, kMark, kSentence };
  Kind kind = Kind::kWord;
  std::uint64_t frame = 0;
  std::uint32_t textPosition = 0;
  std::uint32_t length = 0;
  std::string name;  // the phoneme mnemonic, or the mark's name
};

// Receives a piece's samples and events, in the order of the audio: an event comes before the
// samples that it describes. Answering false stops the synthesis of the piece.
class SynthOutput {
 public:
  virtual ~SynthOutput() = default;
  virtual bool samples(const std::int16_t* samples, std::size_t frames) = 0;
  virtual bool event(const SynthEvent& event) = 0;
};

class ZQV_PLATFORM_API Engine {
 public:
  virtual ~Engine();
  virtual const char* name() const = 0;
  // Prepares the engine for use; answers false with `error` set when it cannot work. Called
  // once before any other call; a failure is final for the process.
  virtual bool initialize(std::string* error) = 0;
  virtual int sampleRate() const = 0;
  virtual std::vector<EngineVoice> listVoices() = 0;
  // Synthesises `input` (UTF-8; an SSML document when `ssml`; with [[ ]] phoneme input when
  // `phonemes`). Answers false with `error` set when the engine failed; a synthesis stopped by
  // `out` answering false is no failure.
  virtual bool synthesize(const VoiceChoice& voice, const SynthParams& params,
                          std::string_view input, bool ssml, bool phonemes, SynthOutput& out,
                          std::string* error) = 0;
  // The engine's phoneme text for `text` spoken with `voice`.
  virtual std::string textToPhonemes(const VoiceChoice& voice, std::string_view text) = 0;
  // Bumped when the engine's voices change (only the scripted engine's ever do).
  virtual std::uint64_t voiceGeneration() const { return 0; }
};

// The engine table: "espeak", "scripted". Null for another name.
ZQV_PLATFORM_API Engine* engineNamed(std::string_view name);

// The engine speech uses: the one a test control or ZQV_SPEECH_ENGINE names, else the first of
// the table. Null with `error` set when the named engine does not exist or the engine cannot
// initialise. Called on the engine thread only.
Engine* selectedEngine(std::string* error);

}  // namespace zqv::engine

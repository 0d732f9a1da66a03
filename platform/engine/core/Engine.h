// Speech engines: the backends that turn prepared text into samples and events.
//
// Every call of an engine is made on the one engine thread of the process (see SpeechCore.h),
// because the engines keep global state. Engines come from one table in preference order, built
// in with "espeak" (espeak-ng). A library loaded into the process may add entries (the testing
// library adds its scripted engine); an entry that is demand-only is used only when a program
// names it, never chosen on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Status.h"
#include "zqv/export.h"

namespace zqv::engine {

// One voice as the engine lists it. espeak-ng's variants, which change a voice's sound but not
// its language, are listed too, with identifiers beginning with "!v/" ("!v/f2", "!v/klatt").
struct EngineVoice {
  std::string identifier;              // the engine's own name for the voice ("gmw/en-US")
  std::string name;                    // readable name ("English (America)")
  std::vector<std::string> languages;  // in the engine's order of preference ("en-us", "en")
  int gender = 0;                      // 0 not known, 1 male, 2 female
  // The engine's priority of the voice for each of `languages` (lower is preferred); empty
  // when the engine gives none.
  std::vector<int> priorities{};
};

// The voice a synthesis uses: an engine voice and, optionally, one of its variants ("f3").
struct VoiceChoice {
  std::string identifier;
  std::string variant;
  bool operator==(const VoiceChoice&) const = default;
};

// How phonemes are written: in espeak-ng's own ASCII notation, or in the International Phonetic
// Alphabet.
enum class PhonemeNotation { kEngine, kIpa };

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
  // Prepares the engine for use; a failure says why it cannot work. Called once before any
  // other call; a failure is final for the process.
  virtual Status initialize() = 0;
  virtual int sampleRate() const = 0;
  // Every voice; a failure says why the voices could not be had.
  virtual StatusOr<std::vector<EngineVoice>> listVoices() = 0;
  // Synthesises `input` (UTF-8; an SSML document when `ssml`; with [[ ]] phoneme input when
  // `phonemes`). Fails when the engine failed; a synthesis stopped by `out` answering false is
  // no failure.
  virtual Status synthesize(const VoiceChoice& voice, const SynthParams& params,
                            std::string_view input, bool ssml, bool phonemes, SynthOutput& out) = 0;
  // The phonemes that `input` (as for synthesize) is spoken with, with `voice`, in `notation`.
  virtual std::string textToPhonemes(const VoiceChoice& voice, std::string_view input, bool ssml,
                                     bool phonemes, PhonemeNotation notation) = 0;
  // Bumped when the engine's voices change (only the scripted engine's ever do).
  virtual std::uint64_t voiceGeneration() const { return 0; }
  // Whether synthesize may be called from several threads at once (the engine pool's engine
  // can); the other calls stay on the engine thread.
  virtual bool concurrent() const { return false; }
};

// One entry of the engine table.
struct EngineEntry {
  const char* name;         // "espeak"
  const char* description;  // for messages: "espeak-ng"
  // Whether the engine can be used in this process; null when it always can. The automatic
  // choice passes over an entry whose probe fails.
  Status (*probe)();
  // The engine, made at the first call. It must outlive the speech core's threads: the entries
  // in the table when they start are opened before them (openEngines), and an engine
  // registered later must never be destroyed.
  Engine& (*open)();
  // Used only when named (selectEngine), never chosen on its own.
  bool demandOnly;
};

// Adds an entry at the end of the table; an entry of the same name is replaced. Any thread.
ZQV_PLATFORM_API void registerEngine(const EngineEntry& entry);

// Names the engine that speech uses from now on; empty goes back to the automatic choice (the
// first entry of the table that is not demand-only and whose probe answers). Synthesizers
// already speaking keep their engine. Any thread.
ZQV_PLATFORM_API void selectEngine(std::string_view name);

// The engine that speech uses now, made but not initialised: the one selectEngine named, else
// the automatic choice. Fails when the named engine is not in the table, or no entry answers.
StatusOr<Engine*> chosenEngine();

// `engine`, initialised: once per process, and again when its voices change. Called on the
// engine thread only.
StatusOr<Engine*> initializedEngine(Engine* engine);

// Makes every engine of the table, so that each outlives the threads that use it.
void openEngines();

}  // namespace zqv::engine

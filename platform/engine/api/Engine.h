// Speech engines: the backends that turn prepared text into samples and events, and the table
// of them. This is the floor below the speech core, the voices and the engine workers: it
// includes none of them.
//
// Every call of an engine is made on the one engine thread of the process (see SpeechCore.h),
// unless the engine says it takes synthesis from several threads. Engines come from one table
// in preference order: each engine adds its own entry when the library that holds it is loaded
// (espeak-ng and flite are in the platform's library; the testing library adds its scripted
// engine). An entry that is demand-only is used only when a program names it, never chosen on
// its own. Unless one is named, speech uses every engine whose probe answers, together: the
// first of them is the primary engine, whose sample rate all of them deliver at, and a voice
// names the engine that speaks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Status.h"
#include "zqv/export.h"

namespace zqv::engine {

class Engine;

namespace worker {
struct StartedWorker;
}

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
  // Whether the voice is listed twice, also with a variant of the other gender (espeak-ng's
  // voices, which all sound male as they are).
  bool genderVariant = true;
  int age = 0;  // years; 0 when the engine gives none
  // The engine that lists the voice: set by the speech core, which lists every engine's voices.
  Engine* engine = nullptr;
};

// The voice a synthesis uses: an engine voice and, optionally, one of its variants ("f3").
// `engine` is the engine that speaks the voice; null for the engine that speech uses as a whole
// (the primary engine).
struct VoiceChoice {
  std::string identifier;
  std::string variant;
  Engine* engine = nullptr;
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
  // The piece begins its utterance: an engine whose speech starts with a long silence cuts it
  // to a short pad, so that the first sound comes soon after the call (the events move with it).
  bool startsUtterance = false;
  // Whether the piece ends with the pause of the end of a text; not where speech goes on in the
  // next piece in the middle of a sentence.
  bool pauseAtEnd = true;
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
  // Whether more of the piece is still wanted, asked where the engine would make it again after
  // a fault (a worker that died or hung): false once the output was stopped.
  virtual bool wanted() { return true; }
};

class ZQV_PLATFORM_API Engine {
 public:
  virtual ~Engine();
  virtual const char* name() const = 0;
  // Prepares the engine for use; a failure says why it cannot work. Called once before any
  // other call; a failure is final for the process.
  virtual Status initialize() = 0;
  virtual int sampleRate() const = 0;
  // Asks the engine to deliver its samples at `rate` from now on (the primary engine's rate):
  // false when it cannot, and its voices are then not used.
  virtual bool useSampleRate(int rate) { return rate == sampleRate(); }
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
  // Whether the engine reads an SSML document's voice elements itself (espeak-ng chooses its own
  // voices by them). Otherwise a voice element that names another voice of the engine hands
  // its part of the document to that voice, as one of another engine's does.
  virtual bool readsVoiceElements() const { return false; }
  // Bumped when the engine's voices change (only the scripted engine's ever do).
  virtual std::uint64_t voiceGeneration() const { return 0; }
  // Whether synthesize may be called from several threads at once (the engine pool's engine
  // can); the other calls stay on the engine thread.
  virtual bool concurrent() const { return false; }
  // How many pieces the engine synthesises at once, at most (its workers); 1 for an engine that
  // is not concurrent.
  virtual std::size_t piecesAtOnce() const { return 1; }
  // Starts the engine's first worker in the background, so that the first synthesis does not
  // wait for it; `started`, when not null, is a worker that this process started itself with
  // startWorkerProcess. True when the engine took `started` (it is then the engine's to end);
  // false leaves it to the caller.
  virtual bool startAhead(const worker::StartedWorker* /*started*/) { return false; }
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
  // The place in the table: entries of a lower preference come first (espeak-ng 0, flite 10).
  int preference;
};

// Adds an entry after those of the same or a lower preference; an entry of the same name is
// replaced. Any thread.
ZQV_PLATFORM_API void registerEngine(const EngineEntry& entry);

// Names the engine that speech uses from now on; empty goes back to the automatic choice (the
// first entry of the table that is not demand-only and whose probe answers). Synthesizers
// already speaking keep their engine. Any thread.
ZQV_PLATFORM_API void selectEngine(std::string_view name);

// The engine that speech uses now, made but not initialised: the one selectEngine named, else
// the automatic choice. Fails when the named engine is not in the table, or no entry answers.
ZQV_PLATFORM_API StatusOr<Engine*> chosenEngine();

// The engines that speech uses now: the one selectEngine named alone, else every entry that is
// not demand-only and whose probe answers, in the table's order (chosenEngine() first). Empty
// when chosenEngine() fails. `passedOver`, when given, gets why the others were not chosen
// ("flite: ...", one line each).
std::vector<Engine*> chosenEngines(std::vector<std::string>* passedOver = nullptr);

// `engine`, initialised: once per process, and again when its voices change. Called on the
// engine thread only.
StatusOr<Engine*> initializedEngine(Engine* engine);

// Makes every engine of the table, so that each outlives the threads that use it.
void openEngines();

}  // namespace zqv::engine

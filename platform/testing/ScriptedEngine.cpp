/*
 * Stands in for a speech engine, with voices, timing and failures taken from a Script. setScript
 * replaces the shared script under gMutex, and the engine's calls work on copies from
 * currentScript. synthesize cuts the input into words; for each one it makes events and a 440 Hz
 * tone, which Delivery passes to the caller's SynthOutput until that answers false. The word count
 * behind scripted failures is shared by all syntheses and starts again with each setScript.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "internal/ThreadSafety.h"
#include "zqv/testing/scripted_engine.h"

namespace zqv::engine {
namespace scripted {
namespace {

Mutex gMutex;
Script gScript ZQV_GUARDED_BY(gMutex);
// Atomic so that voiceGeneration can read it without gMutex. Each setScript raises it, which tells
// a caller that the voice list may have changed.
std::atomic<std::uint64_t> gGeneration{1};
int gWordsSpoken ZQV_GUARDED_BY(gMutex) = 0;

bool isSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0; }

// Decodes one UTF-8 code point at `i` (the input is valid UTF-8) and moves past it.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  // Keeps the payload bits of the lead byte: for 0xE2, extra is 2 and the mask 0x0F, leaving 2.
  // The loop then adds six bits per following byte and stops at the end of the input.
  char32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra && i < s.size(); ++k) cp = (cp << 6) | (s[i++] & 0x3F);
  return cp;
}

// Hands samples and events to the output: each word at once, or in calls of a fixed number of
// samples, each preceded by the events of the samples it carries. Once the output has answered
// false, nothing more is handed on.
class Delivery {
 public:
  Delivery(SynthOutput& out, std::size_t framesPerCall) : out_(out), perCall_(framesPerCall) {}

  // Samples made so far.
  std::uint64_t frames() const { return made_; }
  void event(const SynthEvent& e) { events_.push_back(e); }
  bool samples(const std::vector<std::int16_t>& samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    made_ += samples.size();
    // With perCall_ 0 each word goes out whole. Otherwise a remainder waits: with perCall_ 400 and
    // 1000 samples pending, two calls go out and 200 samples stay for the next word or flush.
    if (perCall_ == 0) return flush();
    while (going_ && pending_.size() >= perCall_) deliver(perCall_);
    return going_;
  }
  // Hands on everything made.
  bool flush() {
    // Events alone are enough to deliver, since a mark after the last word has no samples behind
    // it.
    if (going_ && (!pending_.empty() || !events_.empty())) deliver(pending_.size());
    return going_;
  }

 private:
  void deliver(std::size_t count) {
    const std::uint64_t end = delivered_ + count;
    std::size_t e = 0;
    // An event at or past the end of this call waits for a later one: with calls of 400, one at
    // frame 400 goes with the second call. If the call empties pending_, all events go now.
    for (; going_ && e < events_.size() && (events_[e].frame < end || count == pending_.size());
         ++e) {
      going_ = out_.event(events_[e]);
    }
    events_.erase(events_.begin(), events_.begin() + std::ptrdiff_t(e));
    // An event the output refuses also holds back the samples it precedes.
    if (going_ && count > 0) going_ = out_.samples(pending_.data(), count);
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(count));
    delivered_ = end;
  }

  SynthOutput& out_;
  const std::size_t perCall_;
  std::vector<SynthEvent> events_;
  std::vector<std::int16_t> pending_;
  // made_ minus delivered_ equals pending_.size(), which lets deliver compare event frames,
  // counted from the start of the synthesis, with the end of a call.
  std::uint64_t made_ = 0;
  std::uint64_t delivered_ = 0;
  bool going_ = true;
};

Status scriptedFailure() {
  return Status(StatusCode::kInternal, "the scripted engine failed as its script says");
}

class ScriptedEngine final : public Engine {
 public:
  const char* name() const override { return "scripted"; }
  Status initialize() override {
    Script script = currentScript();
    if (!script.initializeError.empty())
      return Status(StatusCode::kUnavailable, script.initializeError);
    return {};
  }
  int sampleRate() const override { return currentScript().sampleRate; }
  StatusOr<std::vector<EngineVoice>> listVoices() override { return currentScript().voices; }
  std::uint64_t voiceGeneration() const override { return gGeneration.load(); }

  Status synthesize(const VoiceChoice& voice, const SynthParams& params, std::string_view input,
                    bool ssml, bool, SynthOutput& out) override {
    // One copy serves the whole synthesis, so a setScript meanwhile does not change its voices or
    // timing halfway.
    Script script = currentScript();
    bool known = false;
    for (const EngineVoice& v : script.voices) known = known || v.identifier == voice.identifier;
    if (!known) {
      return Status(StatusCode::kNotFound,
                    "the scripted engine has no voice \"" + voice.identifier + "\"");
    }
    // 175 words per minute is the script's own speed, and 350 halves the durations. The lower
    // bound of 1 keeps a zero rate from dividing by zero.
    const double scale = 175.0 / std::max(1, params.rateWordsPerMinute);
    // Adding 0.5 rounds to the nearest frame: 0.2 s at rate 350 and 22050 Hz gives 2205.
    const std::size_t wordFrames =
        std::size_t(script.secondsPerWord * scale * script.sampleRate + 0.5);
    const std::size_t gapFrames =
        std::size_t(script.secondsBetweenWords * scale * script.sampleRate + 0.5);
    const double amplitude = 8000.0 * params.volumePercent / 100.0;
    Delivery delivery(out, script.framesPerCall);

    // Answers 1 to go on, 0 when the output stopped the synthesis, -1 on a scripted failure.
    auto speakWord = [&](std::uint32_t position, std::uint32_t length) -> int {
      {
        MutexLock lock(gMutex);
        // Words count from 0 and the failing word is counted too. With failAtWord 2 the third word
        // fails, and a retry goes on from 3 and passes. A negative value never fails.
        if (script.failAtWord >= 0 && gWordsSpoken == script.failAtWord) {
          ++gWordsSpoken;
          return -1;
        }
        ++gWordsSpoken;
      }
      // The lock is already released here, so the sleep does not block setScript or another
      // synthesis.
      if (script.synthesisSecondsPerWord > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(script.synthesisSecondsPerWord));
      }
      const std::uint64_t frame = delivery.frames();
      delivery.event({SynthEvent::Kind::kWord, frame, position, length, {}});
      const std::size_t phonemes = script.phonemesPerWord.size();
      for (std::size_t p = 0; p < phonemes; ++p) {
        // Spreads the phonemes evenly over the tone, leaving out the gap: four phonemes in 100
        // frames start at 0, 25, 50 and 75.
        delivery.event({SynthEvent::Kind::kPhoneme, frame + wordFrames * p / phonemes, position, 0,
                        script.phonemesPerWord[p]});
      }
      // Filled with zeros, so the gap frames after the tone are silence.
      std::vector<std::int16_t> tone(wordFrames + gapFrames, 0);
      for (std::size_t i = 0; i < wordFrames; ++i) {
        tone[i] =
            std::int16_t(amplitude * std::sin(2.0 * M_PI * 440.0 * double(i) / script.sampleRate));
      }
      return delivery.samples(tone) ? 1 : 0;
    };

    std::size_t i = 0;
    std::uint32_t cp = 0;  // code points read so far
    std::uint32_t wordStart = 0, wordLength = 0;
    while (i < input.size()) {
      if (ssml && input[i] == '<') {
        std::size_t end = input.find('>', i);
        // An unclosed tag takes the rest of the input.
        if (end == std::string_view::npos) end = input.size() - 1;
        std::string_view tag = input.substr(i, end + 1 - i);
        // A tag ends the word before it, so a word with a tag inside is spoken as two. It must be
        // spoken first, so that a mark gets the frame after it.
        if (wordLength > 0) {
          int r = speakWord(wordStart, wordLength);
          if (r <= 0) return r == 0 ? Status() : scriptedFailure();
          wordLength = 0;
        }
        if (tag.rfind("<mark", 0) == 0) {
          // Takes the first double-quoted value in the tag as the mark's name. Without a closing
          // quote there is no mark event.
          std::size_t q = tag.find('"');
          std::size_t q2 = q == std::string_view::npos ? q : tag.find('"', q + 1);
          if (q2 != std::string_view::npos) {
            delivery.event({SynthEvent::Kind::kMark, delivery.frames(), cp + 1, 0,
                            std::string(tag.substr(q + 1, q2 - q - 1))});
          }
        }
        // Tags are not spoken, but their code points count, so positions refer to the whole input.
        while (i <= end) {
          nextCodePoint(input, i);
          ++cp;
        }
        continue;
      }
      char32_t c = nextCodePoint(input, i);
      ++cp;
      if (isSpace(c)) {
        if (wordLength > 0) {
          int r = speakWord(wordStart, wordLength);
          // An output that stops the synthesis is a normal end and gives an OK status; a scripted
          // failure gives an error.
          if (r <= 0) return r == 0 ? Status() : scriptedFailure();
          wordLength = 0;
        }
      } else {
        // cp already includes this character, so positions start at 1: "hi you" gives words at 1
        // and 4, with lengths 2 and 3.
        if (wordLength == 0) wordStart = cp;
        ++wordLength;
      }
    }
    // Speaks a last word that no space or tag has ended.
    if (wordLength > 0) {
      int r = speakWord(wordStart, wordLength);
      if (r < 0) return scriptedFailure();
      if (r == 0) return {};
    }
    // Hands on the samples short of a full call and any events still waiting.
    delivery.flush();
    return {};
  }

  std::string textToPhonemes(const VoiceChoice&, std::string_view input, bool, bool,
                             PhonemeNotation) override {
    return currentScript().phonemePrefix + std::string(input);
  }
};

}  // namespace

void setScript(const Script& script) {
  MutexLock lock(gMutex);
  gScript = script;
  gWordsSpoken = 0;
  gGeneration.fetch_add(1);
}

Script currentScript() {
  MutexLock lock(gMutex);
  return gScript;
}

}  // namespace scripted

namespace {

// Never destroyed: the engine thread may use it until the process ends.
Engine& scriptedEngine() {
  static auto* engine = new scripted::ScriptedEngine;
  return *engine;
}

// Added to the engine table when the testing library is loaded.
[[maybe_unused]] const bool gRegistered =
    (registerEngine({"scripted", "the scripted engine", nullptr, &scriptedEngine, true, 100}),
     true);

}  // namespace

}  // namespace zqv::engine

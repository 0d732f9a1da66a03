/*
 * Stands in for a speech engine with output computed from a Script: each word becomes a 440 Hz
 * tone followed by silence. setScript swaps the script under gMutex, resets the word counter and
 * raises the generation, while the engine's methods work on copies from currentScript. synthesize
 * walks the input by code points, cuts it into words and passes events and samples to the
 * SynthOutput, which stops the run by answering false.
 */
#include "engine/scripted/ScriptedEngine.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace zqv::engine {
namespace scripted {
namespace {

std::mutex gMutex;
Script gScript;  // guarded by gMutex
std::atomic<std::uint64_t> gGeneration{1};
// Runs on across synthesize calls and counts a failed word too; only setScript sets it back to 0.
int gWordsSpoken = 0;  // guarded by gMutex

bool isSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0; }

// Decodes one UTF-8 code point at `i` (the input is valid UTF-8) and moves past it.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  // The mask keeps the payload bits of the lead byte. For 0xC3 0xA9, extra is 1, so 0xC3 & 0x1F =
  // 3, and 3 << 6 | 0x29 gives 0xE9.
  char32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra && i < s.size(); ++k) cp = (cp << 6) | (s[i++] & 0x3F);
  return cp;
}

class ScriptedEngine final : public Engine {
 public:
  const char* name() const override { return "scripted"; }
  bool initialize(std::string* error) override {
    Script script = currentScript();
    if (!script.initializeError.empty()) {
      *error = script.initializeError;
      return false;
    }
    return true;
  }
  int sampleRate() const override { return currentScript().sampleRate; }
  std::vector<EngineVoice> listVoices() override { return currentScript().voices; }
  std::uint64_t voiceGeneration() const override { return gGeneration.load(); }

  bool synthesize(const VoiceChoice& voice, const SynthParams& params, std::string_view input,
                  bool ssml, bool, SynthOutput& out, std::string* error) override {
    // One copy serves the whole run, so a setScript call meanwhile does not change the voices or
    // timing of speech under way.
    Script script = currentScript();
    bool known = false;
    for (const EngineVoice& v : script.voices) known = known || v.identifier == voice.identifier;
    if (!known) {
      *error = "the scripted engine has no voice \"" + voice.identifier + "\"";
      return false;
    }
    // 175 words per minute is scale 1, and 350 halves both word and gap. The lower bound of 1
    // keeps a zero or negative rate from breaking the division.
    const double scale = 175.0 / std::max(1, params.rateWordsPerMinute);
    const std::size_t wordFrames =
        std::size_t(script.secondsPerWord * scale * script.sampleRate + 0.5);
    const std::size_t gapFrames =
        std::size_t(script.secondsBetweenWords * scale * script.sampleRate + 0.5);
    const double amplitude = 8000.0 * params.volumePercent / 100.0;
    std::uint64_t frame = 0;
    std::vector<std::int16_t> buffer;

    // Answers -1 after a failure with *error set, 0 when the output wants no more, and 1 to go on.
    // The callers turn 0 into a successful return.
    auto speakWord = [&](std::uint32_t position, std::uint32_t length) -> int {
      {
        // The lock ends before the output is called, so an output that itself calls setScript or
        // currentScript does not deadlock.
        std::lock_guard lock(gMutex);
        // failAtWord counts from 0, and a negative value never fails. The counter moves past the
        // failing word, so the next attempt gets through.
        if (script.failAtWord >= 0 && gWordsSpoken == script.failAtWord) {
          ++gWordsSpoken;
          *error = "the scripted engine failed as its script says";
          return -1;
        }
        ++gWordsSpoken;
      }
      if (!out.event({SynthEvent::Kind::kWord, frame, position, length, {}})) return 0;
      const std::size_t phonemes = script.phonemesPerWord.size();
      for (std::size_t p = 0; p < phonemes; ++p) {
        // Phonemes are spread evenly over the tone: 4 of them in 2000 frames start at 0, 500, 1000
        // and 1500.
        SynthEvent e{SynthEvent::Kind::kPhoneme, frame + wordFrames * p / phonemes, position, 0,
                     script.phonemesPerWord[p]};
        if (!out.event(e)) return 0;
      }
      buffer.assign(wordFrames + gapFrames, 0);
      for (std::size_t i = 0; i < wordFrames; ++i) {
        buffer[i] =
            std::int16_t(amplitude * std::sin(2.0 * M_PI * 440.0 * double(i) / script.sampleRate));
      }
      if (!out.samples(buffer.data(), buffer.size())) return 0;
      frame += buffer.size();
      return 1;
    };

    std::size_t i = 0;
    std::uint32_t cp = 0;  // code points read so far
    std::uint32_t wordStart = 0, wordLength = 0;
    while (i < input.size()) {
      if (ssml && input[i] == '<') {
        std::size_t end = input.find('>', i);
        // An unclosed tag takes up the rest of the input; end is the index of the tag's last byte,
        // hence the - 1.
        if (end == std::string_view::npos) end = input.size() - 1;
        std::string_view tag = input.substr(i, end + 1 - i);
        if (wordLength > 0) {
          int r = speakWord(wordStart, wordLength);
          if (r <= 0) return r == 0;
          wordLength = 0;
        }
        if (tag.rfind("<mark", 0) == 0) {
          std::size_t q = tag.find('"');
          std::size_t q2 = q == std::string_view::npos ? q : tag.find('"', q + 1);
          if (q2 != std::string_view::npos) {
            SynthEvent e{SynthEvent::Kind::kMark, frame, cp + 1, 0,
                         std::string(tag.substr(q + 1, q2 - q - 1))};
            if (!out.event(e)) return true;
          }
        }
        // Code points inside tags count as well, so positions refer to the whole input: in "<s>Hi"
        // the word starts at 4.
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
          if (r <= 0) return r == 0;
          wordLength = 0;
        }
      } else {
        // cp has already been raised, so positions count from 1: "Hi you" gives 1+2 and 4+3.
        if (wordLength == 0) wordStart = cp;
        ++wordLength;
      }
    }
    if (wordLength > 0) {
      int r = speakWord(wordStart, wordLength);
      if (r < 0) return false;
    }
    return true;
  }

  std::string textToPhonemes(const VoiceChoice&, std::string_view text) override {
    return currentScript().phonemePrefix + std::string(text);
  }
};

}  // namespace

void setScript(const Script& script) {
  std::lock_guard lock(gMutex);
  gScript = script;
  gWordsSpoken = 0;
  gGeneration.fetch_add(1);
}

Script currentScript() {
  std::lock_guard lock(gMutex);
  return gScript;
}

}  // namespace scripted

Engine& scriptedEngine() {
  static scripted::ScriptedEngine engine;
  return engine;
}

}  // namespace zqv::engine

/*
 * Turns the text of settings into checked values and maps those values onto the synthesizer's
 * scales. One path takes the name=value pairs of SET into a SpeechParameters, which keeps
 * speech-dispatcher's -100 to 100 levels unconverted. The other reads the configuration file into
 * the rate range that wordsPerMinute needs. The conversions at the end are pure functions that
 * clamp their input again, so they can be called in any order.
 */
#include "Settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace sdzqv {

namespace {

// Only ASCII letters change, whatever the locale; the bytes of UTF-8 characters pass through
// untouched.
std::string lowered(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An integer of -100..100; values beyond are clamped, anything but a whole number is refused.
bool readLevel(const std::string& value, int* out) {
  long number = 0;
  const char* begin = value.data();
  const char* end = value.data() + value.size();
  // std::from_chars takes a minus sign but no plus sign, so "+20" has to lose its sign first.
  if (begin != end && *begin == '+') ++begin;
  auto [stop, error] = std::from_chars(begin, end, number);
  // `stop` must reach the end, so "50x" is refused, while "250" goes on to be clamped to 100.
  // `*out` is written only after this check, so a refused value leaves the earlier setting in
  // force.
  if (error != std::errc() || stop != end || begin == end) return false;
  *out = static_cast<int>(std::clamp(number, -100L, 100L));
  return true;
}

}  // namespace

// Names must match exactly, but the words for modes and voice types are accepted in any case. A
// refused value changes nothing in `p`.
SetOutcome applyParameter(SpeechParameters& p, const std::string& name, const std::string& value) {
  const bool null = value == "NULL";
  if (name == "rate")
    return readLevel(value, &p.rate) ? SetOutcome::kApplied : SetOutcome::kBadValue;
  if (name == "pitch") {
    return readLevel(value, &p.pitch) ? SetOutcome::kApplied : SetOutcome::kBadValue;
  }
  if (name == "pitch_range") {
    return readLevel(value, &p.pitchRange) ? SetOutcome::kApplied : SetOutcome::kBadValue;
  }
  if (name == "volume") {
    return readLevel(value, &p.volume) ? SetOutcome::kApplied : SetOutcome::kBadValue;
  }
  if (name == "punctuation_mode") {
    const std::string mode = lowered(value);
    if (mode == "none") {
      p.punctuation = Punctuation::kNone;
    } else if (mode == "some") {
      p.punctuation = Punctuation::kSome;
    } else if (mode == "most") {
      p.punctuation = Punctuation::kMost;
    } else if (mode == "all") {
      p.punctuation = Punctuation::kAll;
    } else {
      return SetOutcome::kBadValue;
    }
    return SetOutcome::kApplied;
  }
  if (name == "punctuation_some") {
    // An empty string makes the text rendering fall back on its own set of characters, so it
    // doesn't mean that nothing is read out.
    p.punctuationSome = null ? std::string() : value;
    return SetOutcome::kApplied;
  }
  if (name == "punctuation_most") {
    p.punctuationMost = null ? std::string() : value;
    return SetOutcome::kApplied;
  }
  if (name == "spelling_mode") {
    const std::string mode = lowered(value);
    if (mode != "on" && mode != "off") return SetOutcome::kBadValue;
    p.spelling = mode == "on";
    return SetOutcome::kApplied;
  }
  if (name == "cap_let_recogn") {
    const std::string mode = lowered(value);
    if (mode == "none") {
      p.capitalLetters = CapitalLetters::kNone;
    } else if (mode == "spell") {
      p.capitalLetters = CapitalLetters::kSpell;
    } else if (mode == "icon") {
      p.capitalLetters = CapitalLetters::kIcon;
    } else if (mode == "pitch") {
      p.capitalLetters = CapitalLetters::kPitch;
    } else {
      return SetOutcome::kBadValue;
    }
    return SetOutcome::kApplied;
  }
  if (name == "voice") {
    static const char* const kTypes[] = {"male1",   "male2",   "male3",      "female1",
                                         "female2", "female3", "child_male", "child_female"};
    const std::string type = lowered(value);
    if (null) {
      p.voiceType = "male1";
      return SetOutcome::kApplied;
    }
    for (const char* known : kTypes) {
      if (type == known) {
        // Stored in lower case because voiceTypePitchRaise compares the name exactly.
        p.voiceType = type;
        return SetOutcome::kApplied;
      }
    }
    return SetOutcome::kBadValue;
  }
  if (name == "language") {
    p.language = null ? std::string() : value;
    return SetOutcome::kApplied;
  }
  if (name == "synthesis_voice") {
    p.synthesisVoice = null ? std::string() : value;
    return SetOutcome::kApplied;
  }
  return SetOutcome::kIgnored;
}

double wordsPerMinute(int rate, const RateRange& range, double own) {
  const double r = std::clamp(rate, -100, 100) / 100.0;
  // The clamp keeps both slopes from turning round when `own` lies outside the range. It needs
  // slowest <= fastest, which readModuleConfig ensures for what it returns.
  const double normal =
      std::clamp(range.normal > 0 ? range.normal : own, range.slowest, range.fastest);
  return r < 0 ? normal + r * (normal - range.slowest) : normal + r * (range.fastest - normal);
}

ModuleConfig readModuleConfig(const std::string& text, std::vector<std::string>* problems) {
  ModuleConfig config;
  // Values gather in this copy and reach `config` only once the whole file is read, since their
  // order can't be judged line by line.
  RateRange rates = config.rates;
  std::size_t at = 0;
  int lineNumber = 0;
  // `<=` lets empty text count as one blank line; the loop still ends, because `at` moves one past
  // each line's end.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    line = line.substr(0, line.find('#'));
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.empty()) continue;
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    double* target = nullptr;
    if (words[0] == "ZqvMinRate") target = &rates.slowest;
    if (words[0] == "ZqvNormalRate") target = &rates.normal;
    if (words[0] == "ZqvMaxRate") target = &rates.fastest;
    if (target == nullptr) {
      problems->push_back(where + "unknown setting " + words[0]);
      continue;
    }
    double value = 0;
    // A missing or surplus word leaves `v` empty, which the check below refuses.
    const std::string& v = words.size() == 2 ? words[1] : std::string();
    auto [stop, error] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (v.empty() || error != std::errc() || stop != v.data() + v.size() ||
        value < kSlowestWordsPerMinute || value > kFastestWordsPerMinute) {
      problems->push_back(where + words[0] + " takes words per minute from 80 to 2000");
      continue;
    }
    *target = value;
  }
  // A normal rate of 0 means none was given and is exempt; otherwise it may equal either end. A
  // lone "ZqvMinRate 500" fails against the default 450, and then all three defaults stay.
  const bool ordered =
      rates.slowest < rates.fastest &&
      (rates.normal == 0 || (rates.slowest <= rates.normal && rates.normal <= rates.fastest));
  if (ordered) {
    config.rates = rates;
  } else {
    problems->push_back("ZqvMinRate, ZqvNormalRate and ZqvMaxRate are not in order; ignored");
  }
  return config;
}

double volumeFraction(int volume) { return (std::clamp(volume, -100, 100) + 100) / 200.0; }

// Halves round away from zero: 25 gives 62.5 and so 63.
int enginePitch(int pitch) {
  return static_cast<int>(std::lround((std::clamp(pitch, -100, 100) + 100) / 2.0));
}

// renderingFor adds this to the pitch and caps the sum at 100, so "child_male" is already at the
// top with pitch 0.
int voiceTypePitchRaise(const std::string& voiceType) {
  // The engine's male voices speak at about 100 Hz at 50 and 167 Hz at 100, its female ones at
  // about 200 Hz at 50 and 250 Hz at 75.
  if (voiceType == "child_male") return 50;
  if (voiceType == "child_female") return 25;
  return 0;
}

}  // namespace sdzqv

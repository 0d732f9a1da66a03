// The speech parameters that speech-dispatcher sets with SET, and how they map onto the
// synthesizer: rate and volume onto its properties, pitch and pitch range onto SSML prosody.
#pragma once

#include <string>
#include <vector>

namespace sdzqv {

enum class Punctuation { kNone, kSome, kMost, kAll };
// How capital letters are told apart: not at all, by the word for capital before them, by the
// sound icon for capitals, or by a higher pitch.
enum class CapitalLetters { kNone, kSpell, kIcon, kPitch };

struct SpeechParameters {
  // speech-dispatcher's scale, -100 to 100, 0 the synthesizer's own.
  int rate = 0;
  int pitch = 0;
  int pitchRange = 0;
  int volume = 100;  // speech-dispatcher's default volume
  Punctuation punctuation = Punctuation::kNone;
  std::string punctuationSome;  // the characters read out at "some"; empty: the module's own
  std::string punctuationMost;  // the same at "most"
  bool spelling = false;
  CapitalLetters capitalLetters = CapitalLetters::kNone;
  std::string voiceType = "male1";  // lower case: male1..3, female1..3, child_male, child_female
  std::string language;             // a language tag, empty for none
  std::string synthesisVoice;       // a voice name from LIST VOICES, empty for none
};

enum class SetOutcome {
  kApplied,
  kIgnored,   // a name this module does not use (a newer server may send more)
  kBadValue,  // a known name with a value it cannot take
};

// Applies one name=value line of SET. "NULL" clears a string value.
SetOutcome applyParameter(SpeechParameters& parameters, const std::string& name,
                          const std::string& value);

// The words per minute that speech-dispatcher's rates -100, 0 and 100 stand for, from the
// module's configuration file; `normal` 0 is the synthesizer's own rate.
struct RateRange {
  double slowest = 80;
  double normal = 0;
  double fastest = 450;
};

// Words per minute for a rate of -100..100: 0 is the range's normal rate (else `own`), -100 its
// slowest, 100 its fastest, linear in between on each side.
double wordsPerMinute(int rate, const RateRange& range, double own);
// The synthesizer's volume, 0 to 1, for speech-dispatcher's -100..100.
double volumeFraction(int volume);
// The engine's pitch or pitch range, 0 to 100 with 50 its own, for -100..100.
int enginePitch(int pitch);
// How much higher a voice type speaks on the engine's pitch scale: a child's voice is its
// gender's voice raised (a boy's by more, from a man's lower voice); 0 for the others.
int voiceTypePitchRaise(const std::string& voiceType);

// What the engine speaks at all.
inline constexpr double kSlowestWordsPerMinute = 80;
inline constexpr double kFastestWordsPerMinute = 2000;

// The module's configuration file, in speech-dispatcher's format: one "Name value" a line, "#"
// to the end of a line a comment. It knows ZqvMinRate, ZqvNormalRate and ZqvMaxRate (words per
// minute, within what the engine speaks, min < normal < max). What cannot be read is named in
// `problems` and leaves the default.
struct ModuleConfig {
  RateRange rates;
};
ModuleConfig readModuleConfig(const std::string& text, std::vector<std::string>* problems);

// The audio settings of AUDIO that the module uses.
struct AudioSettings {
  std::string method;       // audio_output_method, as given
  std::string pulseDevice;  // audio_pulse_device; empty or "default" for the server's default
};

}  // namespace sdzqv

// The project's voices as speech-dispatcher sees them: the LIST VOICES lines (name, language,
// variant) and the choice of a voice from the synthesis voice, the language and the voice type
// that SET gives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Settings.h"

namespace sdzqv {

inline constexpr const char* kGenderFemale = "VoiceGenderFemale";

struct Voice {
  std::string identifier;  // org.zqv.speech.voice.en-us.female
  std::string name;        // English (America) Female
  std::string language;    // en-US
  std::string gender;      // VoiceGenderMale, VoiceGenderFemale, VoiceGenderNeuter
};

class VoiceTable {
 public:
  VoiceTable() = default;
  // `voices` in the synthesizer's order; `defaultIdentifier` is the class's default voice.
  VoiceTable(std::vector<Voice> voices, std::string defaultIdentifier);

  bool empty() const { return voices_.empty(); }
  const std::vector<Voice>& voices() const { return voices_; }

  // What follows the dotted prefix that every identifier shares: "en-us.female".
  std::string shortName(const Voice& voice) const;
  // The voice a variant belongs to: the short name up to its first dot ("en-us").
  std::string family(const Voice& voice) const;
  // The variant: what follows the family in the short name ("female"), or "none".
  std::string variant(const Voice& voice) const;

  // The lines of a LIST VOICES reply without the final one: "200-NAME\tLANGUAGE\tVARIANT".
  // With `language`, only the voices whose tag is that tag or begins with it ("en" lists en-GB,
  // "en-US" lists en-US-x-nyc); with `variant` too, only that variant.
  std::vector<std::string> listLines(const std::string& language = {},
                                     const std::string& variant = {}) const;

  // The language of the voice with `identifier` (with or without an engine variant after "+"),
  // empty when none is listed.
  std::string languageOf(const std::string& identifier) const;

  // True when `name` is one of the listed voices' names, identifiers or short names (any case).
  bool lists(const std::string& name) const;

  // The identifier of the voice for these parameters. A synthesis voice that names a voice
  // (by name, identifier or short name, in any letter case) wins; otherwise the language picks
  // a family (the exact tag, else the family named like the primary language, else the first
  // of that primary language; none: the default voice's) and the voice type picks within it:
  // the first, second or third voice of the wanted gender, where a second or third that the
  // family does not list is its voice with the engine's variant m2, m3, f2 or f3
  // ("org.zqv.speech.voice.en-us+f2"). A child's voice type takes the first voice of its
  // gender. Nullopt only for an empty table.
  std::optional<std::string> choose(const SpeechParameters& parameters) const;

 private:
  const Voice* byFamily(const std::string& family) const;
  std::vector<Voice> voices_;
  std::string defaultIdentifier_;
  std::size_t prefix_ = 0;  // length of the shared dotted prefix
};

bool equalsIgnoringCase(const std::string& a, const std::string& b);

}  // namespace sdzqv

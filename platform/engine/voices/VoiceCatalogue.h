// The voices the platform lists, made from the engine's own voice list.
//
// Choice of voices: every language voice of espeak-ng is listed twice, once as it is and once
// with the variant of the other gender, because espeak-ng's voices all sound male and its
// "f3" variant gives a clearly female voice ("m3" the male one, for a base voice that says it is
// female). Voices that need MBROLA (identifiers beginning with "mb/") are left out: their data
// is not installed, so they cannot speak.
//
// Identifiers are reverse-domain names made from the last part of the engine's identifier,
// lower case: "org.zqv.speech.voice.en-us" for espeak-ng's "gmw/en-US", and
// "org.zqv.speech.voice.en-us.female" for its female variant. They depend only on espeak-ng's
// data, so they are the same in every run and on every machine with the same data.
//
// Gender comes from the variant; espeak-ng gives no age, so none is listed. The language is a
// BCP 47 tag ("en-US") and the locale identifier its base locale ("en_US"). Demo texts exist,
// in the voice's own language, for the most spoken languages; other voices have none.
#pragma once

#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "zqv/export.h"

namespace zqv::engine {

struct CatalogueVoice {
  std::string identifier;
  std::string name;
  std::string language;  // BCP 47
  std::string locale;    // "en_US"
  std::string gender;    // "male", "female" or "neuter"
  std::string demoText;  // empty when there is none in the voice's language
  VoiceChoice choice;    // what the engine is given
};

struct VoiceCatalogue {
  std::vector<CatalogueVoice> voices;
  // The voice with this identifier, or null.
  ZQV_PLATFORM_API const CatalogueVoice* find(std::string_view identifier) const;
};

inline constexpr const char* kVoicePrefix = "org.zqv.speech.voice.";

ZQV_PLATFORM_API VoiceCatalogue buildCatalogue(const std::vector<EngineVoice>& engineVoices);

// The default voice's identifier: `setting` when it names a listed voice; else the voice that
// best matches the POSIX locale `locale` ("de_AT.UTF-8"; the language and region, then the
// language alone); else US English; else the first voice; empty for an empty catalogue.
ZQV_PLATFORM_API std::string chooseDefaultVoice(const VoiceCatalogue& catalogue,
                                                const char* setting, const char* locale);

// The demo text for a BCP 47 language tag, or empty.
ZQV_PLATFORM_API std::string demoTextFor(std::string_view language);

}  // namespace zqv::engine

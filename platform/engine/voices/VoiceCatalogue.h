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
// well-formed BCP 47 tag that keeps the script, region and variants of espeak-ng's language
// ("en-GB-scotland", "cmn-Latn-pinyin"; a subtag that BCP 47 has no place for becomes private
// use: "en-US-x-nyc"), and the locale identifier is ICU's language, script and region of it
// ("en_GB", "cmn_Latn"). No two voices have the same name, compared without regard to case.
// Demo texts exist, in the voice's own language, for the most spoken languages; other voices
// have none.
//
// Voice names
// -----------
// Beside the listed identifiers, every name that espeak-ng users give a voice is understood
// (see resolve()), with an espeak-ng variant after "+" ("en-us+f2", "en+klatt"). A voice with
// a variant is not listed, but has an identifier of its own, the listed identifier of its voice
// followed by "+" and the variant ("org.zqv.speech.voice.en-us+f2"), which names it everywhere
// a voice identifier is taken.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/Engine.h"
#include "zqv/export.h"

namespace zqv::engine {

struct CatalogueVoice {
  std::string identifier;
  std::string name;
  std::string language;  // BCP 47
  std::string locale;    // "en_US"
  std::string gender;    // "male", "female" or "neuter"
  std::string demoText;  // empty when there is none in the voice's language
  int age = 0;           // years; 0 when not known
  std::string engine;    // the engine that speaks it, as its users know it: "espeak-ng", "flite"
  VoiceChoice choice;    // what the engine is given, and the engine
};

struct CatalogueVariant {
  std::string name;    // as espeak-ng spells it ("f2", "klatt", "Mr serious")
  std::string gender;  // "male", "female", or empty when the variant does not say
};

struct VoiceCatalogue {
  std::vector<CatalogueVoice> voices;
  std::vector<CatalogueVariant> variants;
  // For each voice (same order), espeak-ng's languages and its priority for each of them.
  std::vector<std::vector<std::pair<std::string, int>>> engineLanguages;

  // The listed voice with this identifier, or null.
  ZQV_PLATFORM_API const CatalogueVoice* find(std::string_view identifier) const;

  // The voice that `name` names, or nothing. Compared without regard to case, in this order:
  // a listed identifier, its short form without "org.zqv.speech.voice.", espeak-ng's
  // identifier of the voice ("gmw/en-US") or its last part, a voice's name, a voice's BCP 47
  // tag (the first voice of the list with it), one of espeak-ng's languages of a voice (the
  // voice that espeak-ng prefers for it, "en-gb"), and last the same with the last subtag left
  // off, as often as needed ("en-uk" is spoken by the voice of "en"). A "+" and the name of an
  // espeak-ng variant may follow ("en-us+f2"), which gives the voice of that name with the
  // variant in place of its own; an unknown variant names nothing. The answer's identifier is
  // the listed identifier, or for a variant the one described above.
  ZQV_PLATFORM_API std::optional<CatalogueVoice> resolve(std::string_view name) const;

 private:
  const CatalogueVoice* findByName(std::string_view name) const;
};

inline constexpr const char* kVoicePrefix = "org.zqv.speech.voice.";

ZQV_PLATFORM_API VoiceCatalogue buildCatalogue(const std::vector<EngineVoice>& engineVoices);

// The default voice's identifier: the voice that `setting` names (see resolve()); else the voice
// that best matches the POSIX locale `locale` ("de_AT.UTF-8"; the language and region, then the
// language alone); else US English; else the first voice; empty for an empty catalogue.
ZQV_PLATFORM_API std::string chooseDefaultVoice(const VoiceCatalogue& catalogue,
                                                const char* setting, const char* locale);

// The demo text for a BCP 47 language tag, or empty.
ZQV_PLATFORM_API std::string demoTextFor(std::string_view language);

}  // namespace zqv::engine

/*
 * Turns the voices that engines report into a catalogue of listed voices and variants, and finds
 * voices in it by identifier, name or language. buildCatalogue() first gets the language forms of
 * all voices in one batch, from the cache file or from ICU on several threads, then makes one or
 * two entries for a listed voice. The voices and engineLanguages lists run in parallel by index,
 * and the language search relies on that. resolve() adds "+variant" handling on top of
 * findByName(), and chooseDefaultVoice() tries a setting, then the locale, then fixed fallbacks.
 */
#include "engine/voices/VoiceCatalogue.h"

#include <unicode/uloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <set>
#include <thread>

#include "engine/voices/LanguageFormsCache.h"
#include "internal/Threads.h"

namespace zqv::engine {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool allOf(std::string_view s, int (*test)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [test](char c) { return test(static_cast<unsigned char>(c)); });
}

// espeak-ng's language names follow BCP 47 loosely: subtags out of order ("chr-US-Qaaa-x-west")
// and variants that BCP 47 does not allow ("en-us-nyc"). This puts each subtag where BCP 47
// has it: a script of four letters, a region of two letters or three digits, variants of five
// to eight characters (or four beginning with a digit), and anything else as private use.
std::string bcp47FromEngineLanguage(std::string_view engineLanguage) {
  std::vector<std::string> parts;
  // An empty subtag, as in "en--us", is skipped. At the end of the text dash becomes the size, so
  // from passes it and the loop stops.
  for (std::size_t from = 0; from <= engineLanguage.size();) {
    std::size_t dash = engineLanguage.find_first_of("-_", from);
    if (dash == std::string_view::npos) dash = engineLanguage.size();
    if (dash > from) parts.emplace_back(engineLanguage.substr(from, dash - from));
    from = dash + 1;
  }
  if (parts.empty()) return {};
  std::string language = lower(parts[0]), script, region;
  std::vector<std::string> variants, privateUse;
  bool inPrivateUse = false;
  // The order of these tests decides where a subtag goes. "chr-US-Qaaa-x-west" gives region US,
  // script Qaaa and private "west", so "chr-Qaaa-US-x-west". In "en-us-nyc" the region is taken
  // and "nyc" is too short for a variant, which makes "en-US-x-nyc". A second script or region
  // also ends as private use, while a part over eight characters that is not a variant is dropped,
  // unless it follows an "x".
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string part = lower(parts[i]);
    if (inPrivateUse) {
      privateUse.push_back(part);
    } else if (part == "x") {
      inPrivateUse = true;
    } else if (part.size() == 4 && allOf(part, isalpha) && script.empty()) {
      script = part;
      script[0] = char(std::toupper(static_cast<unsigned char>(script[0])));
    } else if (((part.size() == 2 && allOf(part, isalpha)) ||
                (part.size() == 3 && allOf(part, isdigit))) &&
               region.empty() && variants.empty()) {
      for (char& c : part) c = char(std::toupper(static_cast<unsigned char>(c)));
      region = part;
    } else if (allOf(part, isalnum) &&
               ((part.size() >= 5 && part.size() <= 8) ||
                (part.size() == 4 && std::isdigit(static_cast<unsigned char>(part[0]))))) {
      variants.push_back(part);
    } else if (allOf(part, isalnum) && part.size() <= 8) {
      privateUse.push_back(part);
    }
  }
  std::string tag = language;
  if (!script.empty()) tag += "-" + script;
  if (!region.empty()) tag += "-" + region;
  for (const std::string& v : variants) tag += "-" + v;
  if (!privateUse.empty()) {
    tag += "-x";
    for (const std::string& p : privateUse) tag += "-" + p;
  }
  return tag;
}

// The BCP 47 tag and the locale identifier of an engine language name ("en-gb-x-rp"). ICU
// checks the tag and gives its canonical form; the locale identifier is its language, script
// and region.
void languageForms(const std::string& engineLanguage, std::string& tag, std::string& locale) {
  // The rebuilt tag stays as the result when ICU does not accept the whole of it, so a caller
  // still gets a tag for an odd name.
  tag = bcp47FromEngineLanguage(engineLanguage);
  char icuLocale[ULOC_FULLNAME_CAPACITY] = {};
  char canonical[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t parsed = 0;
  uloc_forLanguageTag(tag.c_str(), icuLocale, sizeof icuLocale, &parsed, &status);
  // ICU can succeed after reading only the front of a tag. Comparing the parsed length keeps a
  // shortened canonical form from replacing the full tag.
  if (U_SUCCESS(status) && parsed == int32_t(tag.size())) {
    uloc_toLanguageTag(icuLocale, canonical, sizeof canonical, true, &status);
    if (U_SUCCESS(status) && canonical[0] != 0) tag = canonical;
  }
  locale.clear();
  if (U_FAILURE(status)) {
    // With no usable ICU locale, the first subtag alone serves as the locale: "en-GB-x-rp" would
    // give "en".
    locale = lower(tag.substr(0, tag.find('-')));
    return;
  }
  char part[ULOC_FULLNAME_CAPACITY] = {};
  // Each part has its own status, so one that fails or is absent is left out without stopping the
  // next. The call order below sets the order in the result: "en-GB-x-rp" becomes "en_GB", as
  // private use is not asked for.
  auto add = [&](int32_t (*get)(const char*, char*, int32_t, UErrorCode*)) {
    UErrorCode partStatus = U_ZERO_ERROR;
    part[0] = 0;
    get(icuLocale, part, sizeof part, &partStatus);
    if (U_SUCCESS(partStatus) && part[0] != 0) {
      if (!locale.empty()) locale += '_';
      locale += part;
    }
  };
  add(uloc_getLanguage);
  add(uloc_getScript);
  add(uloc_getCountry);
}

// Whether an engine voice is listed (variants and voices that need MBROLA are not).
bool listed(const EngineVoice& ev) {
  return !ev.identifier.empty() && ev.identifier.rfind("!v/", 0) != 0 &&
         ev.identifier.rfind("mb/", 0) != 0;
}

// The language a listed voice is given: espeak-ng's first one, unless the voice's file name says
// more about it ("yue-Latn-jyutping" for a voice whose first language is "yue").
std::string languageOf(const EngineVoice& ev) {
  // Without a slash rfind() gives npos, and adding 1 wraps to 0, so the whole identifier is the
  // leaf.
  const std::string leafAsWritten = ev.identifier.substr(ev.identifier.rfind('/') + 1);
  const std::string leaf = lower(leafAsWritten);
  std::string language = ev.languages.empty() ? leafAsWritten : ev.languages.front();
  // The added dash makes the match end at a subtag: first language "en" gives way to a leaf
  // "en-us", but not to "eng". The comparison ignores case, while the leaf is returned as written.
  if (leaf.size() > language.size() && leaf.rfind(lower(language) + "-", 0) == 0) {
    language = leafAsWritten;
  }
  return language;
}

// languageForms() of each listed voice's language (empty for the others). The forms come from
// the cache file where it has them; the others are made on a few threads (ICU's checks are most
// of what a catalogue costs, and the first catalogue is on the way to the first word a program
// speaks) and added to the file.
std::vector<LanguageForms> languageFormsOf(const std::vector<EngineVoice>& engineVoices) {
  // Indexed like engineVoices, with an empty string for an unlisted voice, so the result can be
  // read with the same index in buildCatalogue().
  std::vector<std::string> languages(engineVoices.size());
  for (std::size_t i = 0; i < engineVoices.size(); ++i) {
    if (listed(engineVoices[i])) languages[i] = languageOf(engineVoices[i]);
  }
  LanguageFormsMap known = readLanguageFormsCache();
  std::vector<std::string> missing;
  for (const std::string& language : languages) {
    if (!language.empty() && known.find(language) == known.end()) missing.push_back(language);
  }
  // Sorting brings equal names together for unique(), so a language shared by several voices is
  // converted once.
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  if (!missing.empty()) {
    std::vector<LanguageForms> made(missing.size());
    std::atomic<std::size_t> next{0};
    // fetch_add hands each index to one thread, so no two write the same element of made. Relaxed
    // order is enough for that; the joins below make the results visible to this thread.
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < made.size();) {
        languageForms(missing[i], made[i].tag, made[i].locale);
      }
    };
    constexpr std::size_t kHelpers = 3;
    std::vector<std::thread> helpers;
    // Helpers are added only for enough work: the first needs at least 9 missing names, the second
    // 17, the third 25. hardware_concurrency() may return 0, which means no helpers.
    for (std::size_t t = 0;
         t < kHelpers && t < std::thread::hardware_concurrency() && (t + 1) * 8 < missing.size();
         ++t) {
      std::thread helper;
      // A helper that cannot be started costs only speed, because this thread runs work() too and
      // takes whatever indexes are left.
      if (!platform::startThread("a voice catalogue thread", work, &helper).ok()) break;
      helpers.push_back(std::move(helper));
    }
    work();
    // The helpers use missing, made and next by reference, so they must end before made is moved
    // from and before these locals go away.
    for (std::thread& helper : helpers) helper.join();
    for (std::size_t i = 0; i < missing.size(); ++i) known[missing[i]] = std::move(made[i]);
    writeLanguageFormsCache(known);
  }
  std::vector<LanguageForms> forms(engineVoices.size());
  for (std::size_t i = 0; i < engineVoices.size(); ++i) {
    // The lookup cannot miss: a non-empty language was either in the cache or has just been added
    // to known.
    if (!languages[i].empty()) forms[i] = known.find(languages[i])->second;
  }
  return forms;
}

// A demo text in each of the most spoken languages that espeak-ng has, keyed by the language
// subtag of the voice's language.
const std::map<std::string, std::string, std::less<>>& demoTexts() {
  static const std::map<std::string, std::string, std::less<>> texts{
      {"en", "Hello, this is what my voice sounds like."},
      {"cmn", "你好，这是我的声音。"},
      {"zh", "你好，这是我的声音。"},
      {"yue", "你好，呢個係我嘅聲音。"},
      {"hi", "नमस्ते, यह मेरी आवाज़ है।"},
      {"es", "Hola, así suena mi voz."},
      {"fr", "Bonjour, voici comment sonne ma voix."},
      {"ar", "مرحبا، هذا هو صوتي."},
      {"bn", "নমস্কার, এটি আমার কণ্ঠস্বর।"},
      {"pt", "Olá, esta é a minha voz."},
      {"ru", "Здравствуйте, так звучит мой голос."},
      {"ur", "السلام علیکم، یہ میری آواز ہے۔"},
      {"id", "Halo, inilah suara saya."},
      {"ms", "Helo, inilah suara saya."},
      {"de", "Hallo, so klingt meine Stimme."},
      {"ja", "こんにちは、これが私の声です。"},
      {"pa", "ਸਤ ਸ੍ਰੀ ਅਕਾਲ, ਇਹ ਮੇਰੀ ਆਵਾਜ਼ ਹੈ।"},
      {"mr", "नमस्कार, हा माझा आवाज आहे."},
      {"te", "నమస్కారం, ఇది నా స్వరం."},
      {"tr", "Merhaba, bu benim sesim."},
      {"ta", "வணக்கம், இது என் குரல்."},
      {"vi", "Xin chào, đây là giọng nói của tôi."},
      {"ko", "안녕하세요, 이것이 제 목소리입니다."},
      {"it", "Ciao, questa è la mia voce."},
      {"fa", "سلام، این صدای من است."},
      {"sw", "Habari, hii ni sauti yangu."},
      {"gu", "નમસ્તે, આ મારો અવાજ છે."},
      {"pl", "Cześć, tak brzmi mój głos."},
      {"uk", "Привіт, так звучить мій голос."},
      {"nl", "Hallo, zo klinkt mijn stem."},
      {"th", "สวัสดี นี่คือเสียงของฉัน"},
  };
  return texts;
}

// The engine's name as its users know it.
std::string engineLabel(std::string_view name) {
  if (name == "espeak") return "espeak-ng";
  return std::string(name);
}

// "de_AT.UTF-8@euro" → "de-at"; empty for "C" and "POSIX".
std::string localeTag(const char* posix) {
  // A null locale counts as unset. The cut comes before the comparison, so "C.UTF-8" is seen as
  // "C" and gives an empty tag as well.
  if (posix == nullptr) return {};
  std::string s(posix);
  s = s.substr(0, s.find_first_of(".@"));
  if (s.empty() || s == "C" || s == "POSIX") return {};
  std::replace(s.begin(), s.end(), '_', '-');
  return lower(s);
}

}  // namespace

// An exact, case-sensitive match. The pointer goes into voices and lasts only as long as that
// vector is not changed.
const CatalogueVoice* VoiceCatalogue::find(std::string_view identifier) const {
  for (const CatalogueVoice& v : voices) {
    if (v.identifier == identifier) return &v;
  }
  return nullptr;
}

std::string demoTextFor(std::string_view language) {
  // Only the first subtag counts, so "en-GB" and "en-US" share the text for "en". A language
  // without a text gives an empty string.
  std::string primary = lower(language.substr(0, language.find('-')));
  const auto& texts = demoTexts();
  auto found = texts.find(primary);
  return found == texts.end() ? std::string() : found->second;
}

VoiceCatalogue buildCatalogue(const std::vector<EngineVoice>& engineVoices) {
  VoiceCatalogue catalogue;
  // Room for two entries per engine voice, since one with genderVariant set is listed as both male
  // and female.
  catalogue.voices.reserve(2 * engineVoices.size());
  catalogue.engineLanguages.reserve(2 * engineVoices.size());
  const std::vector<LanguageForms> forms = languageFormsOf(engineVoices);
  std::set<std::string> taken;
  std::set<std::string> names;  // lower case
  for (std::size_t index = 0; index < engineVoices.size(); ++index) {
    const EngineVoice& ev = engineVoices[index];
    // This test comes before listed(), which refuses "!v/" identifiers; in the other order no
    // variant would be collected.
    if (ev.identifier.rfind("!v/", 0) == 0) {
      CatalogueVariant variant;
      variant.name = ev.identifier.substr(3);
      if (variant.name.empty()) continue;
      variant.gender = ev.gender == 2 ? "female" : ev.gender == 1 ? "male" : "";
      catalogue.variants.push_back(std::move(variant));
      continue;
    }
    if (!listed(ev)) continue;
    const std::string leafAsWritten = ev.identifier.substr(ev.identifier.rfind('/') + 1);
    std::string leaf = lower(leafAsWritten);
    std::string stem = kVoicePrefix + leaf;
    if (!taken.insert(stem).second) {
      // Two engine voices with one last part: the second is named by its whole identifier.
      std::string whole = lower(ev.identifier);
      std::replace(whole.begin(), whole.end(), '/', '.');
      stem = kVoicePrefix + whole;
      // If the dotted form of the whole identifier is taken as well, the voice is left out, so no
      // two stems are the same.
      if (!taken.insert(stem).second) continue;
    }
    CatalogueVoice base;
    base.identifier = stem;
    base.name = trim(ev.name);
    std::replace(base.name.begin(), base.name.end(), '_', ' ');
    // An empty or already used name, compared without case, gets the engine identifier in
    // brackets: a second "English" from "gmw/en" becomes "English (gmw/en)".
    if (base.name.empty() || !names.insert(lower(base.name)).second) {
      base.name += (base.name.empty() ? "" : " ") + std::string("(") + ev.identifier + ")";
      names.insert(lower(base.name));
    }
    base.language = forms[index].tag;
    base.locale = forms[index].locale;
    base.demoText = demoTextFor(base.language);
    base.choice = {ev.identifier, "", ev.engine};
    base.age = ev.age;
    base.engine = ev.engine != nullptr ? engineLabel(ev.engine->name()) : std::string();
    const bool female = ev.gender == 2;
    base.gender = female ? "female" : "male";
    std::vector<std::pair<std::string, int>> languages;
    for (std::size_t i = 0; i < ev.languages.size(); ++i) {
      // A language without a matching priority gets 5. findByName() prefers lower numbers, so this
      // places it behind languages with priorities below 5.
      languages.emplace_back(lower(ev.languages[i]),
                             i < ev.priorities.size() ? ev.priorities[i] : 5);
    }
    if (!ev.genderVariant) {
      catalogue.voices.push_back(std::move(base));
      catalogue.engineLanguages.push_back(std::move(languages));
      continue;
    }

    // The copy must be made before base is moved into the list. It takes the opposite gender: a
    // male voice gets a ".female" entry with variant "f3", a female one a ".male" entry with "m3".
    CatalogueVoice other = base;
    other.gender = female ? "male" : "female";
    other.identifier = stem + (female ? ".male" : ".female");
    other.name = base.name + (female ? " Male" : " Female");
    other.choice.variant = female ? "m3" : "f3";
    names.insert(lower(other.name));
    catalogue.voices.push_back(std::move(base));
    catalogue.voices.push_back(std::move(other));
    // Pushed twice, to keep engineLanguages in step with the two voices just added. Only the
    // second push may move the list.
    catalogue.engineLanguages.push_back(languages);
    catalogue.engineLanguages.push_back(std::move(languages));
  }
  return catalogue;
}

std::optional<CatalogueVoice> VoiceCatalogue::resolve(std::string_view name) const {
  // The full name is tried first, so an identifier that itself holds a plus sign is found before
  // the name is split.
  if (const CatalogueVoice* listed = find(name)) return *listed;
  const std::size_t plus = name.find('+');
  const std::string_view baseName = name.substr(0, plus);
  const CatalogueVoice* voice = findByName(baseName);
  if (voice == nullptr) return std::nullopt;
  if (plus == std::string_view::npos) return *voice;
  const std::string_view variantName = name.substr(plus + 1);
  for (const CatalogueVariant& variant : variants) {
    if (!equalsIgnoringCase(variant.name, variantName)) continue;
    // Works on a copy, so the catalogue keeps its plain voice. The variant replaces the one a male
    // or female entry may carry, and a variant without a gender leaves the voice's gender as it
    // was.
    CatalogueVoice out = *voice;
    out.identifier += "+" + variant.name;
    out.name += " (" + variant.name + ")";
    out.choice.variant = variant.name;
    if (!variant.gender.empty()) out.gender = variant.gender;
    return out;
  }
  // A known voice with an unknown variant counts as not found; the plain voice is not put in its
  // place.
  return std::nullopt;
}

const CatalogueVoice* VoiceCatalogue::findByName(std::string_view name) const {
  if (name.empty()) return nullptr;
  const std::string wanted = lower(name);
  const std::string prefix = kVoicePrefix;
  // Each pass covers all voices before the next begins, so an identifier match on a late voice
  // wins over a display name match on an early one.
  for (const CatalogueVoice& v : voices) {
    if (lower(v.identifier) == wanted || lower(v.identifier) == prefix + wanted) return &v;
  }
  for (const CatalogueVoice& v : voices) {
    const std::string engine = lower(v.choice.identifier);
    if (engine == wanted || engine.substr(engine.rfind('/') + 1) == wanted) return &v;
  }
  for (const CatalogueVoice& v : voices) {
    if (lower(v.name) == wanted) return &v;
  }
  // Languages: a BCP 47 tag or a locale identifier ("en_GB"), then espeak-ng's languages, each
  // time with a subtag less.
  std::string language = wanted;
  std::replace(language.begin(), language.end(), '_', '-');
  // For "en_GB" this looks for "en-gb", then "en". At each length the voices' own tags come before
  // the engine languages, and the last subtag is dropped only when both fail.
  while (!language.empty()) {
    for (const CatalogueVoice& v : voices) {
      if (lower(v.language) == language) return &v;
    }
    const CatalogueVoice* best = nullptr;
    int bestPriority = 0;
    for (std::size_t i = 0; i < voices.size() && i < engineLanguages.size(); ++i) {
      for (const auto& [engineLanguage, priority] : engineLanguages[i]) {
        // The lowest priority number wins. The strict comparison keeps the earlier voice on a tie.
        if (engineLanguage == language && (best == nullptr || priority < bestPriority)) {
          best = &voices[i];
          bestPriority = priority;
        }
      }
    }
    if (best != nullptr) return best;
    const std::size_t dash = language.rfind('-');
    language = dash == std::string::npos ? std::string() : language.substr(0, dash);
  }
  return nullptr;
}

std::string chooseDefaultVoice(const VoiceCatalogue& catalogue, const char* setting,
                               const char* locale) {
  if (catalogue.voices.empty()) return {};
  if (setting != nullptr && *setting != 0) {
    // A setting that names no voice is passed over, and the choice goes on with the locale.
    if (auto chosen = catalogue.resolve(setting)) return chosen->identifier;
  }
  std::string tag = localeTag(locale);
  if (!tag.empty()) {
    std::string language = tag.substr(0, tag.find('-'));
    // "de_AT.UTF-8" looks for "de-at" in all voices, then for "de". Only then does the loop below
    // accept another region such as "de-DE"; its dash keeps "de" from matching a longer language
    // code.
    for (const std::string& wanted : {tag, language}) {
      for (const CatalogueVoice& v : catalogue.voices) {
        if (lower(v.language) == wanted) return v.identifier;
      }
    }
    for (const CatalogueVoice& v : catalogue.voices) {
      if (lower(v.language).rfind(language + "-", 0) == 0) return v.identifier;
    }
  }
  if (const CatalogueVoice* us = catalogue.find(std::string(kVoicePrefix) + "en-us")) {
    return us->identifier;
  }
  return catalogue.voices.front().identifier;
}

}  // namespace zqv::engine

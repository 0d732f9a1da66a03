#include "engine/voices/VoiceCatalogue.h"

#include <unicode/uloc.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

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

// The BCP 47 form and the base locale of an engine language name ("en-gb-x-rp").
void languageForms(const std::string& engineLanguage, std::string& tag, std::string& locale) {
  char icuLocale[ULOC_FULLNAME_CAPACITY] = {};
  char bcp[ULOC_FULLNAME_CAPACITY] = {};
  char base[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t parsed = 0;
  uloc_forLanguageTag(engineLanguage.c_str(), icuLocale, sizeof icuLocale, &parsed, &status);
  if (U_SUCCESS(status)) uloc_toLanguageTag(icuLocale, bcp, sizeof bcp, false, &status);
  if (U_SUCCESS(status)) uloc_getBaseName(icuLocale, base, sizeof base, &status);
  if (U_FAILURE(status) || bcp[0] == 0) {
    tag = engineLanguage;
    locale = engineLanguage;
    std::replace(locale.begin(), locale.end(), '-', '_');
    return;
  }
  tag = bcp;
  locale = base;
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

// "de_AT.UTF-8@euro" → "de-at"; empty for "C" and "POSIX".
std::string localeTag(const char* posix) {
  if (posix == nullptr) return {};
  std::string s(posix);
  s = s.substr(0, s.find_first_of(".@"));
  if (s.empty() || s == "C" || s == "POSIX") return {};
  std::replace(s.begin(), s.end(), '_', '-');
  return lower(s);
}

}  // namespace

const CatalogueVoice* VoiceCatalogue::find(std::string_view identifier) const {
  for (const CatalogueVoice& v : voices) {
    if (v.identifier == identifier) return &v;
  }
  return nullptr;
}

std::string demoTextFor(std::string_view language) {
  std::string primary = lower(language.substr(0, language.find('-')));
  const auto& texts = demoTexts();
  auto found = texts.find(primary);
  return found == texts.end() ? std::string() : found->second;
}

VoiceCatalogue buildCatalogue(const std::vector<EngineVoice>& engineVoices) {
  VoiceCatalogue catalogue;
  std::set<std::string> taken;
  for (const EngineVoice& ev : engineVoices) {
    if (ev.identifier.rfind("mb/", 0) == 0 || ev.identifier.empty()) continue;
    std::string leaf = lower(ev.identifier.substr(ev.identifier.rfind('/') + 1));
    std::string stem = kVoicePrefix + leaf;
    if (!taken.insert(stem).second) {
      // Two engine voices with one last part: the second is named by its whole identifier.
      std::string whole = lower(ev.identifier);
      std::replace(whole.begin(), whole.end(), '/', '.');
      stem = kVoicePrefix + whole;
      if (!taken.insert(stem).second) continue;
    }
    CatalogueVoice base;
    base.identifier = stem;
    base.name = trim(ev.name);
    std::replace(base.name.begin(), base.name.end(), '_', ' ');
    languageForms(ev.languages.empty() ? leaf : ev.languages.front(), base.language, base.locale);
    base.demoText = demoTextFor(base.language);
    base.choice = {ev.identifier, ""};
    const bool female = ev.gender == 2;
    base.gender = female ? "female" : "male";

    CatalogueVoice other = base;
    other.gender = female ? "male" : "female";
    other.identifier = stem + (female ? ".male" : ".female");
    other.name = base.name + (female ? " Male" : " Female");
    other.choice.variant = female ? "m3" : "f3";
    catalogue.voices.push_back(std::move(base));
    catalogue.voices.push_back(std::move(other));
  }
  return catalogue;
}

std::string chooseDefaultVoice(const VoiceCatalogue& catalogue, const char* setting,
                               const char* locale) {
  if (catalogue.voices.empty()) return {};
  if (setting != nullptr && catalogue.find(setting) != nullptr) return setting;
  std::string tag = localeTag(locale);
  if (!tag.empty()) {
    std::string language = tag.substr(0, tag.find('-'));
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

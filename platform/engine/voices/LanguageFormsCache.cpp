/*
 * Reads and writes a text table with a line of name, tag and locale for an entry, behind a header
 * that names the format and the running ICU version. Reading is all or nothing: one bad line gives
 * an empty map, which a caller cannot tell from a missing file. Writing drops what the parser
 * would refuse, so both sides must keep the same limits and field rules.
 */
#include "engine/voices/LanguageFormsCache.h"

#include <unicode/uversion.h>

#include <string_view>

#include "internal/CacheFile.h"

namespace zqv::engine {
namespace {

constexpr const char* kFile = "voice-languages";
constexpr std::string_view kMagic = "zqv voice language forms 1\n";
constexpr std::size_t kMaxEntries = 4096;

std::string icuVersion() {
  UVersionInfo version;
  u_getVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH] = {};
  u_versionToString(version, text);
  return text;
}

std::string header() { return std::string(kMagic) + "icu " + icuVersion() + "\n"; }

// A field of the file: no tab, line break or other control character.
bool plainField(std::string_view field) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative,
  // count as below 0x20 and be refused.
  for (const char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// The forms of a well-formed body of this ICU version, or nothing.
bool parse(std::string_view body, LanguageFormsMap& forms) {
  const std::string expected = header();
  if (body.substr(0, expected.size()) != expected) return false;
  body.remove_prefix(expected.size());
  while (!body.empty()) {
    const std::size_t newline = body.find('\n');
    // The last line needs its newline too, so a cut-off line fails. The cap is tested before
    // adding: 4096 entries pass, a 4097th fails.
    if (newline == std::string_view::npos || forms.size() >= kMaxEntries) return false;
    const std::string_view line = body.substr(0, newline);
    body.remove_prefix(newline + 1);
    const std::size_t tab1 = line.find('\t');
    // A third tab would land in the locale, where plainField() refuses it.
    const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, tab1);
    const std::string_view tag = line.substr(tab1 + 1, tab2 - tab1 - 1);
    const std::string_view locale = line.substr(tab2 + 1);
    if (name.empty() || !plainField(name) || !plainField(tag) || !plainField(locale)) return false;
    if (!forms.emplace(name, LanguageForms{std::string(tag), std::string(locale)}).second) {
      return false;  // a name twice
    }
  }
  return true;
}

}  // namespace

LanguageFormsMap readLanguageFormsCache() {
  LanguageFormsMap forms;
  std::string body;
  if (!platform::readCacheFile(kFile, body) || !parse(body, forms)) return {};
  return forms;
}

void writeLanguageFormsCache(const LanguageFormsMap& forms) {
  std::string body = header();
  std::size_t entries = 0;
  for (const auto& [name, form] : forms) {
    if (name.empty() || !plainField(name) || !plainField(form.tag) || !plainField(form.locale))
      continue;
    // Counts just the entries written; past the cap, the names last in map order are left out.
    if (++entries > kMaxEntries) break;
    body += name + "\t" + form.tag + "\t" + form.locale + "\n";
  }
  platform::writeCacheFile(kFile, body);
}

}  // namespace zqv::engine

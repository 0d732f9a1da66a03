// The cache of the voice catalogue's language forms: the BCP 47 tag and the locale identifier
// that ICU makes of each engine language name, kept in a file of this user's so that a process
// does not convert every voice's language again (ICU's conversion is most of what a catalogue
// costs, on the way to the first word a program speaks).
//
// The file is "voice-languages" in the folder "zqv-speech" of the user's cache folder
// ($XDG_CACHE_HOME, or ~/.cache). It holds the forms of every name it was given, for the ICU
// version that made them; the forms depend on nothing else, so a file of another ICU version is
// stale, and a name it does not have is converted and added. The file is used only when it is
// this user's regular file (never a link, which is not followed), in the folder of this user's
// alone, readable and writable by this user only, and its whole content is well formed and
// ends with the checksum of what comes before; anything else is ignored and the file made again.
// It is written to a temporary file and renamed into place, so a reader sees a whole file or
// the one before.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace zqv::engine {

struct LanguageForms {
  std::string tag;     // BCP 47
  std::string locale;  // ICU's language, script and region: "en_US"
};

using LanguageFormsMap = std::map<std::string, LanguageForms, std::less<>>;

// The forms in the cache file, by engine language name; empty when there is no file that can be
// trusted.
LanguageFormsMap readLanguageFormsCache();

// Replaces the cache file with `forms`; does nothing when the cache folder cannot be had.
void writeLanguageFormsCache(const LanguageFormsMap& forms);

}  // namespace zqv::engine

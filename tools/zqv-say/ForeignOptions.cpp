/*
 * Turns an option that belongs to espeak-ng or spd-say into a message telling the user what to do
 * in zqv-say instead. foreignOptionHint looks the option up by name in one fixed table, where the
 * same letter can stand once for each program, and fit scores each row found by how well the given
 * value suits it. The rows with the best score are put into words by their own hint functions and
 * joined with "; ". amplitudeHint does not use the table: it converts a number on espeak-ng's
 * amplitude scale into a volume. Both return an empty string when they have nothing to say.
 */
#include "ForeignOptions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace zqvsay {

namespace {

// What an option of the other programs takes after it.
enum class Takes {
  kNothing,   // no value: what follows is the text
  kNumber,    // a number, such as espeak-ng's -s 250
  kFile,      // a file name; one with an audio extension surely is one
  kLanguage,  // a language tag, such as de or en-GB
  kChoice,    // one of `choices`
  kWord,      // any value
};

// One row of the table. A name that both programs use has a row for each, told apart by `takes`.
// `choices` is null except with kChoice, the one case in which fit reads it. `hint` is a plain
// function pointer, so the lambdas in the table must not capture anything.
struct Foreign {
  const char* names;    // the option's names, separated by spaces: "-l --language"
  const char* program;  // "espeak-ng" or "spd-say"
  Takes takes;
  const char* choices;      // for kChoice: the values, separated by spaces
  const char* placeholder;  // what stands for the value in the hint when none was given
  // zqv-say's way, given the value (or the placeholder).
  std::string (*hint)(const std::string& value);
};

// The whole text must be consumed, so "250" and "-5.5" pass but "250wpm" does not. strtod needs a
// terminated string, which a string_view does not promise, hence the copy. It also accepts words
// such as "inf" and "nan", which matters to kLanguage in fit.
bool isNumber(std::string_view text) {
  if (text.empty()) return false;
  char* end = nullptr;
  const std::string copy(text);
  std::strtod(copy.c_str(), &end);
  return end != copy.c_str() && *end == '\0';
}

// Tests the shape alone, not whether the language exists: 2 to 12 letters, digits, hyphens or
// underscores, beginning with a letter. "en-GB" passes; "e" is too short and "250" begins with a
// digit.
bool isLanguage(std::string_view text) {
  if (text.size() < 2 || text.size() > 12 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Looks at what follows the last dot, ignoring case: "take.final.WAV" gives "wav" and matches,
// while "take." gives an empty extension, which matches nothing.
bool hasAudioExtension(std::string_view text) {
  const auto dot = text.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(text.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* known : {"wav", "aiff", "aif", "flac", "ogg", "oga", "opus", "mp3", "caf", "au",
                            "snd", "raw", "pcm"}) {
    if (extension == known) return true;
  }
  return false;
}

// Compares whole entries, so "-l" does not match inside "--language". The lists must keep exactly
// one space between entries and none at the ends: an extra space would make an empty entry, and an
// empty value would then match it.
bool isOneOf(std::string_view value, std::string_view choices) {
  std::size_t at = 0;
  while (at <= choices.size()) {
    const auto space = choices.find(' ', at);
    // For the last entry there is no space left to find, and npos as the count takes everything to
    // the end.
    const auto choice = choices.substr(at, space == std::string_view::npos ? space : space - at);
    if (choice == value) return true;
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return false;
}

bool named(const Foreign& foreign, std::string_view option) {
  return isOneOf(option, foreign.names);
}

// espeak-ng's voice variants nearest to speech-dispatcher's voice types.
std::string voiceForType(const std::string& type) {
  static const struct {
    const char* type;
    const char* voice;
  } kTypes[] = {{"male1", "en+m1"},   {"male2", "en+m2"},   {"male3", "en+m3"},
                {"female1", "en+f2"}, {"female2", "en+f3"}, {"female3", "en+f4"}};
  for (const auto& entry : kTypes) {
    if (type == entry.type)
      return "for a voice type use a voice and its variant: -v " + std::string(entry.voice);
  }
  // There is no variant to name for these two, so the hint pairs the highest numbered male voice
  // above, or the first female one, with a raised pitch.
  if (type == "child_male" || type == "child_female") {
    return "zqv-say has no child voices; a high pitch comes nearest: -v " +
           std::string(type == "child_male" ? "en+m3" : "en+f2") + " -p 90";
  }
  // The types listed in the table's row are all handled above, so this general answer is for the
  // empty placeholder, used when no listed type was given.
  return "for a voice type use a voice and its variant: -v en+m1 to en+m7, en+f1 to en+f5";
}

// The parameter is unused but required, because the function is stored in Foreign::hint.
std::string noPunctuationNames(const std::string&) {
  return "zqv-say does not speak the names of punctuation marks";
}

std::string noOutputModules(const std::string&) {
  return "zqv-say speaks by itself, not through speech-dispatcher, and has no output modules";
}

std::string usePhonemes(const std::string&) { return "for the phonemes use --phonemes"; }
std::string useSsml(const std::string&) { return "for SSML use --ssml"; }

// Serves both -s, whose placeholder is TEXT, and -c, whose placeholder is A. With -c b the example
// ends in '[[char LTRL]]b'; the quotes keep the shell from treating the brackets as a pattern.
std::string spell(const std::string& text) {
  return "to spell, put [[char LTRL]] before the text: zqv-say '[[char LTRL]]" + text + "'";
}

// Built on the first call and kept until the program ends, so foreignOptionHint can hold pointers
// to its rows. The espeak-ng rows come first, which puts espeak-ng's hint first when both programs
// tie. A new row whose name is already used needs a `takes` that lets fit tell the two apart, or
// both hints appear, as they do for -x.
const std::vector<Foreign>& foreignOptions() {
  static const std::vector<Foreign> options = {
      // espeak-ng
      {"-s", "espeak-ng", Takes::kNumber, nullptr, "WPM",
       [](const std::string& v) { return "for the rate use -r " + v; }},
      {"-w", "espeak-ng", Takes::kFile, nullptr, "FILE",
       [](const std::string& v) { return "to write a file use -o " + v; }},
      {"-x", "espeak-ng", Takes::kNothing, nullptr, "", usePhonemes},
      {"-X", "espeak-ng", Takes::kNothing, nullptr, "",
       [](const std::string&) {
         return std::string("for the phonemes use --phonemes; zqv-say has no translation trace");
       }},
      {"--ipa", "espeak-ng", Takes::kNothing, nullptr, "",
       [](const std::string&) { return std::string("for IPA use --phonemes=ipa"); }},
      {"-q", "espeak-ng", Takes::kNothing, nullptr, "",
       [](const std::string&) {
         return std::string("--phonemes prints the phonemes and speaks nothing");
       }},
      {"-m", "espeak-ng", Takes::kNothing, nullptr, "",
       [](const std::string&) {
         return std::string("for SSML use --ssml, or begin the text with <speak>");
       }},
      {"--stdin", "espeak-ng", Takes::kNothing, nullptr, "",
       [](const std::string&) {
         return std::string(
             "standard input needs no option: aloud, each line is spoken as it comes "
             "(--paragraphs: each paragraph), and -o reads all of it first");
       }},
      {"-d", "espeak-ng", Takes::kWord, nullptr, "DEVICE",
       [](const std::string& v) { return "for the audio device use -a " + v; }},
      {"-g", "espeak-ng", Takes::kNumber, nullptr, "N",
       [](const std::string&) {
         return std::string(
             "zqv-say has no word gap; [[slnc MS]] in the text pauses where it stands");
       }},
      {"-k", "espeak-ng", Takes::kNumber, nullptr, "N",
       [](const std::string&) { return std::string("zqv-say does not mark capital letters"); }},
      {"-l", "espeak-ng", Takes::kNumber, nullptr, "N",
       [](const std::string&) {
         return std::string(
             "zqv-say has no line length; --paragraphs speaks standard input a paragraph at a "
             "time");
       }},
      {"-z", "espeak-ng", Takes::kNothing, nullptr, "",
       [](const std::string&) {
         return std::string("zqv-say has no setting for the pause at the end of the text");
       }},
      {"-b", "espeak-ng", Takes::kNumber, nullptr, "N",
       [](const std::string&) {
         return std::string("zqv-say reads UTF-8 only (iconv -t UTF-8 converts a text)");
       }},
      {"--punct", "espeak-ng", Takes::kWord, nullptr, "", noPunctuationNames},
      {"--phonout", "espeak-ng", Takes::kFile, nullptr, "FILE",
       [](const std::string& v) { return "--phonemes prints to standard output: add > " + v; }},
      {"--sep --tie", "espeak-ng", Takes::kWord, nullptr, "",
       [](const std::string&) {
         return std::string(
             "zqv-say writes the phonemes as espeak-ng writes them by default; it has no "
             "separator or tie setting");
       }},
      {"--split", "espeak-ng", Takes::kNumber, nullptr, "",
       [](const std::string&) {
         return std::string("zqv-say writes one file; it does not split it");
       }},
      {"--compile --compile-debug --compile-mbrola --compile-intonations --compile-phonemes "
       "--path --load",
       "espeak-ng", Takes::kWord, nullptr, "",
       [](const std::string&) {
         return std::string(
             "zqv-say speaks with the voices installed and builds no voice data; -v '?' lists "
             "them");
       }},
      // spd-say
      {"-R", "spd-say", Takes::kNumber, nullptr, "N",
       [](const std::string& v) { return "for the pitch range use --pitch-range=" + v; }},
      {"-l --language", "spd-say", Takes::kLanguage, nullptr, "LANG",
       [](const std::string& v) { return "for the language use a voice: -v " + v; }},
      {"-t --voice-type", "spd-say", Takes::kChoice,
       "male1 male2 male3 female1 female2 female3 child_male child_female", "", voiceForType},
      {"-y --synthesis-voice", "spd-say", Takes::kWord, nullptr, "VOICE",
       [](const std::string& v) { return "for a voice use -v " + v; }},
      {"-L --list-synthesis-voices", "spd-say", Takes::kNothing, nullptr, "",
       [](const std::string&) { return std::string("for the voices use -v '?' or --voices"); }},
      {"-x", "spd-say", Takes::kNothing, nullptr, "", useSsml},
      {"-m --punctuation-mode", "spd-say", Takes::kChoice, "none some most all", "",
       noPunctuationNames},
      {"-s --spelling", "spd-say", Takes::kNothing, nullptr, "TEXT", spell},
      {"-c --character", "spd-say", Takes::kWord, nullptr, "A", spell},
      {"-k --key", "spd-say", Takes::kWord, nullptr, "",
       [](const std::string&) {
         return std::string("zqv-say has no key names; give it the text to say");
       }},
      {"-I --sound-icon", "spd-say", Takes::kWord, nullptr, "",
       [](const std::string&) { return std::string("zqv-say plays no sound icons"); }},
      {"-w --wait", "spd-say", Takes::kNothing, nullptr, "",
       [](const std::string&) {
         return std::string("zqv-say always waits until the text is spoken");
       }},
      {"-S --stop -C --cancel", "spd-say", Takes::kNothing, nullptr, "",
       [](const std::string&) {
         return std::string(
             "zqv-say stops only itself: Ctrl-C, or kill -INT on its process, stops it at once");
       }},
      {"-e --pipe-mode", "spd-say", Takes::kNothing, nullptr, "",
       [](const std::string&) {
         return std::string("zqv-say has no pipe mode; -i prints the text as it is spoken");
       }},
      {"--output-module", "spd-say", Takes::kWord, nullptr, "", noOutputModules},
      {"-O --list-output-modules", "spd-say", Takes::kNothing, nullptr, "", noOutputModules},
      {"-P --priority", "spd-say", Takes::kChoice, "important message text notification progress",
       "",
       [](const std::string&) {
         return std::string("zqv-say speaks one text by itself and has no message priorities");
       }},
      {"-N --application-name -n --connection-name", "spd-say", Takes::kWord, nullptr, "",
       [](const std::string&) {
         return std::string(
             "zqv-say speaks by itself, not through speech-dispatcher, and needs no application "
             "or connection name");
       }},
  };
  return options;
}

// How well `value` fits what `foreign` takes: 0 not at all, 1 it may be its value (or, for an
// option that takes none, the text), 2 it surely is.
int fit(const Foreign& foreign, const char* value) {
  // Without a value, an option that takes none fits and the others do not. A bare -s is therefore
  // read as spd-say's spelling, not as espeak-ng's rate.
  if (!value) return foreign.takes == Takes::kNothing ? 1 : 0;
  const std::string_view v = value;
  switch (foreign.takes) {
    case Takes::kNothing:
      return 1;
    case Takes::kNumber:
      // A 2 here outranks the 1 of kNothing or kWord: "-s 250" is the rate rather than spelling,
      // and "-k 5" is espeak-ng's -k rather than a key name.
      return isNumber(v) ? 2 : 0;
    case Takes::kFile:
      // The extension is checked first, so even a name that begins with a hyphen scores 2 if it
      // ends in .wav. With "-w out.wav" espeak-ng wins by 2 to 1 over spd-say's --wait; with "-w
      // hello" both score 1 and both are named.
      return hasAudioExtension(v) ? 2 : (v.empty() || v[0] == '-' ? 0 : 1);
    case Takes::kLanguage:
      // Excluding numbers keeps a word such as "inf" from scoring 2 in both rows of -l. "-l 20"
      // goes to espeak-ng's line length and "-l de" to spd-say's language.
      return isLanguage(v) && !isNumber(v) ? 2 : 0;
    case Takes::kChoice:
      return isOneOf(v, foreign.choices) ? 2 : 0;
    case Takes::kWord:
      // A leading hyphen suggests the next option rather than a value. The score stays at 1
      // because nothing about a free word confirms it.
      return v.empty() || v[0] == '-' ? 0 : 1;
  }
  return 0;
}

}  // namespace

std::string foreignOptionHint(const std::string& option, const char* value) {
  // Scores are collected before anything is written, since the best one is known only after the
  // whole table has been searched.
  std::vector<std::pair<const Foreign*, int>> candidates;
  int best = 0;
  for (const Foreign& foreign : foreignOptions()) {
    if (!named(foreign, option)) continue;
    const int score = fit(foreign, value);
    candidates.emplace_back(&foreign, score);
    best = std::max(best, score);
  }
  std::string hint;
  for (const auto& [foreign, score] : candidates) {
    // If no row fits, `best` stays 0 and every candidate is kept. A bare -l thus gives both
    // meanings, with N and LANG in place of the value.
    if (score < best) continue;
    // The value is shown where it fits; otherwise the placeholder stands for it.
    const bool shown = value && score > 0 && foreign->takes != Takes::kNothing;
    // For an option that takes nothing, the value is the text to speak and is not repeated as the
    // option's own: "-s hello" is answered with TEXT and "(spd-say's -s)".
    const std::string v = shown ? value : foreign->placeholder;
    std::string written = option;
    // Long options are joined to their value by "=", short ones by a space: "--language=de" but
    // "-l de".
    if (shown) written += (option.rfind("--", 0) == 0 ? "=" : " ") + v;
    if (!hint.empty()) hint += "; ";
    hint += foreign->hint(v) + " (" + foreign->program + "'s " + written + ")";
  }
  return hint;
}

std::string amplitudeHint(const std::string& value) {
  // Digits alone are accepted, so a sign or a decimal point gives no hint. Six digits at most keep
  // the number within a long.
  if (value.empty() || value.size() > 6 ||
      !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return {};
  }
  // espeak-ng's amplitude 100 is its default, and zqv-say's volume 1.
  const long amplitude = std::strtol(value.c_str(), nullptr, 10);
  // Larger amplitudes are capped, since the volume ends at 1: 100 and 200 get the same answer.
  if (amplitude >= 100) return "for the volume use --volume=1, the loudest (espeak-ng's -a 100)";
  char volume[16];
  // %g drops trailing zeros: 75 becomes 0.75, 50 becomes 0.5 and 0 stays 0. The longest result has
  // four characters, well within the buffer.
  std::snprintf(volume, sizeof volume, "%g", static_cast<double>(amplitude) / 100.0);
  return std::string("for the volume use --volume=") + volume + " (espeak-ng's -a " + value + ")";
}

}  // namespace zqvsay

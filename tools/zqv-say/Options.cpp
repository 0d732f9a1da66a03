#include "Options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "ForeignOptions.h"
#include "Formats.h"
#include "zqv/captions.h"

namespace zqvsay {

namespace {

// A whole argument read as a finite number, or nothing.
std::optional<double> parseNumber(const char* text) {
  if (!text || !*text) return std::nullopt;
  // strtod reports overflow through errno and leaves it alone on success, so an old ERANGE would
  // spoil a good number.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // The number must reach the end of the text: "200wpm" stops at the w and is refused. "inf" and
  // "nan" are numbers to strtod, so they need the test for a finite value.
  if (errno == ERANGE || end == text || *end != '\0' || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The option as the user wrote it, for messages.
// `index` is the argument getopt_long read last.
std::string optionName(int argc, char** argv, int index, int shortOption) {
  if (index > 0 && index < argc && std::string(argv[index]).rfind("--", 0) == 0) {
    std::string written = argv[index];
    const auto equals = written.find('=');
    return equals == std::string::npos ? written : written.substr(0, equals);
  }
  // The letter is used rather than the argument, which may hold several options at once, as -ih
  // does.
  if (shortOption > 0 && shortOption < 128)
    return std::string("-") + static_cast<char>(shortOption);
  return index > 0 && index < argc ? argv[index] : "";
}

// A language tag as a filter of the voice list: letters and digits, in parts joined by - or _.
bool looksLikeLanguage(const std::string& text) {
  // Accepts "de" and "en-US", but not "-x" or "de-", so a word that looks like an option is not
  // taken for a language.
  if (text.empty() || text.front() == '-' || text.back() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// A whole number from 0 to 100 for `what` ("the pitch"), put into `into`; why it was refused, or
// "".
std::string parsePercent(const char* what, const char* value, std::optional<int>* into) {
  const auto number = parseNumber(value);
  if (!number || *number < 0 || *number > 100 || *number != std::floor(*number)) {
    return std::string(what) + " must be a whole number from 0 to 100, not '" + value + "'";
  }
  *into = static_cast<int>(*number);
  return {};
}

// Why a value was refused, in the form every option's message takes.
std::string notThis(const std::string& rule, const char* value) {
  return rule + ", not '" + value + "'";
}

// What an option does with its value: the value is null for an option that takes none, and for
// one whose optional value was not given. Answers why the value was refused, or "".
using Apply = std::string (*)(Options& o, const char* value);

// An option that sets a flag of the options.
template <bool Options::*flag>
std::string setFlag(Options& o, const char*) {
  o.*flag = true;
  return {};
}

struct OptionRow {
  const char* name;  // the long form, after "--"
  char letter;       // the short form, or 0
  int hasArgument;   // no_argument, required_argument or optional_argument, as getopt_long takes
  Apply apply;
};

// Every option, in the order of getopt_long's table. A handler answers why its value was
// refused, or "".
const OptionRow kOptionRows[] = {
    {"voice", 'v', required_argument,
     [](Options& o, const char* value) -> std::string {
       if (std::string(value) == "?") {
         o.voiceListing = VoiceListing::kText;
       } else {
         o.voice = value;
       }
       return {};
     }},
    {"rate", 'r', required_argument,
     [](Options& o, const char* value) -> std::string {
       const auto rate = parseNumber(value);
       if (!rate || *rate < kMinimumRate || *rate > kMaximumRate) {
         return notThis("the rate must be from 80 to 2000 words per minute, as espeak-ng speaks",
                        value);
       }
       o.rate = rate;
       return {};
     }},
    {"pitch", 'p', required_argument,
     [](Options& o, const char* value) -> std::string {
       return parsePercent("the pitch", value, &o.pitch);
     }},
    {"pitch-range", 0, required_argument,
     [](Options& o, const char* value) -> std::string {
       return parsePercent("the pitch range", value, &o.pitchRange);
     }},
    {"literal", 0, no_argument, setFlag<&Options::literal>},
    {"ssml", 0, no_argument, setFlag<&Options::ssml>},
    {"paragraphs", 0, no_argument, setFlag<&Options::paragraphs>},
    {"color", 0, optional_argument,
     [](Options& o, const char* given) -> std::string {
       const std::string value = given ? given : "always";
       if (value == "auto") {
         o.color = ColorMode::kAuto;
       } else if (value == "always") {
         o.color = ColorMode::kAlways;
       } else if (value == "never") {
         o.color = ColorMode::kNever;
       } else {
         return notThis("--color takes auto, always or never", value.c_str());
       }
       return {};
     }},
    {"output-file", 'o', required_argument,
     [](Options& o, const char* value) -> std::string {
       if (!*value) return "-o needs a file name";
       o.outputFile = value;
       return {};
     }},
    {"input-file", 'f', required_argument,
     [](Options& o, const char* value) -> std::string {
       if (!*value) return "-f needs a file name, or - for standard input";
       o.inputFile = value;
       return {};
     }},
    {"interactive", 'i', no_argument, setFlag<&Options::interactive>},
    {"volume", 0, required_argument,
     [](Options& o, const char* value) -> std::string {
       const auto volume = parseNumber(value);
       if (!volume || *volume < 0 || *volume > 1) {
         return notThis("the volume must be a number from 0 to 1", value);
       }
       o.volume = volume;
       return {};
     }},
    {"audio-device", 'a', required_argument,
     [](Options& o, const char* value) -> std::string {
       if (!*value) return "-a needs the name of an audio device; -a '?' lists them";
       if (std::string(value) == "?") {
         o.listAudioDevices = true;
       } else {
         o.audioDevice = value;
       }
       return {};
     }},
    {"file-format", 0, required_argument,
     [](Options& o, const char* value) -> std::string {
       if (std::string(value) == "?") {
         o.listFileFormats = true;
         return {};
       }
       const auto* format = zqv::audio::fileFormatNamed(value);
       if (!format) {
         return "unknown file format '" + std::string(value) + "'; the formats are " +
                fileFormatNames() + " (--file-format=? lists them)";
       }
       o.fileFormat = format->name;
       o.render.format = format->format;
       return {};
     }},
    {"progress", 0, no_argument,
     [](Options& o, const char*) -> std::string {
       o.progress = ProgressMode::kOn;
       return {};
     }},
    {"no-progress", 0, no_argument,
     [](Options& o, const char*) -> std::string {
       o.progress = ProgressMode::kOff;
       return {};
     }},
    {"events", 0, no_argument, setFlag<&Options::events>},
    {"phonemes", 0, optional_argument,
     [](Options& o, const char* value) -> std::string {
       o.phonemes = true;
       if (!value) return {};
       if (std::string(value) != "espeak" && std::string(value) != "ipa") {
         return notThis("--phonemes takes espeak or ipa", value);
       }
       o.phonemeNotation = value;
       return {};
     }},
    {"voices", 0, optional_argument,
     [](Options& o, const char* value) -> std::string {
       if (!value || std::string(value) == "text") {
         o.voiceListing = VoiceListing::kText;
       } else if (std::string(value) == "json") {
         o.voiceListing = VoiceListing::kJson;
       } else if (looksLikeLanguage(value)) {
         o.voiceListing = VoiceListing::kText;
         o.voiceLanguage = value;
       } else {
         return notThis("--voices takes text, json or a language", value);
       }
       return {};
     }},
    {"help", 'h', no_argument, setFlag<&Options::help>},
    {"version", 0, no_argument, setFlag<&Options::version>},
    {"stdout", 0, no_argument,
     [](Options& o, const char*) -> std::string {
       o.outputFile = "-";
       return {};
     }},
    {"data-format", 0, required_argument,
     [](Options& o, const char* value) -> std::string {
       if (std::string(value) == "?") {
         o.listDataFormats = true;
         return {};
       }
       const zqv::StatusOr<zqv::audio::DataFormat> data = zqv::audio::parseDataFormat(value);
       if (!data.ok()) return data.status().message();
       o.render.data = *data;
       o.renderSettingsGiven = true;
       return {};
     }},
    {"channels", 0, required_argument,
     [](Options& o, const char* value) -> std::string {
       const auto channels = parseNumber(value);
       if (!channels || (*channels != 1 && *channels != 2)) {
         return notThis("--channels takes 1 or 2", value);
       }
       o.render.channels = static_cast<int>(*channels);
       o.renderSettingsGiven = true;
       return {};
     }},
    {"bit-rate", 0, required_argument,
     [](Options& o, const char* value) -> std::string {
       const auto rate = parseNumber(value);
       if (!rate || *rate < 1 || *rate > 1e7 || *rate != std::floor(*rate)) {
         return notThis("--bit-rate takes a whole number of bits per second", value);
       }
       o.render.bitRate = static_cast<int>(*rate);
       o.renderSettingsGiven = true;
       return {};
     }},
    {"quality", 0, required_argument,
     [](Options& o, const char* value) -> std::string {
       const auto quality = parseNumber(value);
       if (!quality || *quality < 0 || *quality > 1) {
         return notThis("--quality takes a number from 0 to 1", value);
       }
       o.render.quality = *quality;
       o.renderSettingsGiven = true;
       return {};
     }},
    {"subtitles", 0, required_argument,
     [](Options& o, const char* value) -> std::string {
       if (!*value) return "--subtitles needs a file name";
       if (!zqv::audio::captionFormatForPath(value)) {
         return "the captions file " + std::string(value) +
                " is neither WebVTT (.vtt) nor SubRip (.srt)";
       }
       o.render.subtitles = value;
       return {};
     }},
};

// getopt_long's value for the long options that have no short form: kLongOnly plus the row.
constexpr int kLongOnly = 1000;

// The option tables as getopt_long takes them, made from kOptionRows: the short options with a
// colon after those that take a value, and the long options.
struct GetoptTables {
  std::string shortOptions;
  std::vector<option> longOptions;
};

const GetoptTables& getoptTables() {
  static const GetoptTables tables = [] {
    GetoptTables made;
    for (std::size_t row = 0; row < std::size(kOptionRows); ++row) {
      const OptionRow& o = kOptionRows[row];
      if (o.letter) {
        made.shortOptions += o.letter;
        if (o.hasArgument == required_argument) made.shortOptions += ':';
      }
      made.longOptions.push_back({o.name, o.hasArgument, nullptr,
                                  o.letter ? o.letter : kLongOnly + static_cast<int>(row)});
    }
    made.longOptions.push_back({nullptr, 0, nullptr, 0});
    return made;
  }();
  return tables;
}

// The row of the option that getopt_long answered `c` for, or null.
const OptionRow* rowOf(int c) {
  if (c >= kLongOnly && c - kLongOnly < static_cast<int>(std::size(kOptionRows))) {
    return &kOptionRows[c - kLongOnly];
  }
  for (const OptionRow& o : kOptionRows) {
    if (o.letter && o.letter == c) return &o;
  }
  return nullptr;
}

// Why a long option that getopt_long refused was refused: it takes no value, it is an
// abbreviation of more than one option, or there is no such option.
std::string refusedLongOption(const std::string& written) {
  const auto equals = written.find('=');
  const std::string name = written.substr(2, equals == std::string::npos ? equals : equals - 2);
  std::vector<const OptionRow*> matches;
  for (const OptionRow& o : kOptionRows) {
    if (name == o.name) {
      matches = {&o};
      break;
    }
    if (!name.empty() && std::string(o.name).rfind(name, 0) == 0) matches.push_back(&o);
  }
  if (matches.size() == 1 && matches.front()->hasArgument == no_argument &&
      equals != std::string::npos) {
    return std::string("--") + matches.front()->name + " takes no value";
  }
  if (matches.size() > 1) {
    std::sort(matches.begin(), matches.end(), [](const OptionRow* a, const OptionRow* b) {
      return std::string(a->name) < b->name;
    });
    std::string names;
    for (const OptionRow* o : matches)
      names += std::string(names.empty() ? "" : ", ") + "--" + o->name;
    return "ambiguous option --" + name + " (" + names + ")";
  }
  return "unknown option --" + name;
}

// An option whose value is optional takes it only after "=": "--voices json" would list the
// voices of a language "json". The values that would be misread so are refused with the form
// that works.
std::string valueAfterSpace(int argc, char** argv) {
  static const struct {
    const char* option;
    std::vector<std::string> values;
  } kOptional[] = {{"--voices", {"text", "json"}},
                   {"--color", {"auto", "always", "never"}},
                   {"--phonemes", {"espeak", "ipa"}}};
  // Each argument is compared with the one after it, so the last needs no look of its own. The
  // scan ends at "--", after which words are text even if they look like options.
  for (int k = 1; k + 1 < argc; ++k) {
    if (std::string(argv[k]) == "--") break;
    for (const auto& entry : kOptional) {
      if (argv[k] != std::string(entry.option)) continue;
      for (const auto& value : entry.values) {
        if (argv[k + 1] == value) {
          return std::string(entry.option) + " takes its value after '=': " + entry.option + "=" +
                 value;
        }
      }
    }
  }
  return {};
}

// The long option that `written` ("--out=x", "--rate") names, exactly or as the one option it
// abbreviates; null when it names none or more than one.
const OptionRow* longOptionNamed(std::string_view written) {
  const std::string_view name = written.substr(2, written.find('=') - 2);
  const OptionRow* found = nullptr;
  for (const OptionRow& o : kOptionRows) {
    if (name == o.name) return &o;
    if (!name.empty() && std::string_view(o.name).substr(0, name.size()) == name) {
      if (found) return nullptr;
      found = &o;
    }
  }
  return found;
}

// The value that may belong to the unknown short option `letter`, as getopt_long met it: the
// rest of its argument ("-s250"), else the next argument; null when there is none. The
// arguments are walked as getopt_long reads them, past the values of zqv-say's own options.
const char* valueOfShortOption(int argc, char** argv, char letter) {
  for (int k = 1; k < argc; ++k) {
    const std::string_view argument = argv[k];
    if (argument == "--") break;
    if (argument.size() < 2 || argument[0] != '-') continue;
    if (argument[1] == '-') {
      const OptionRow* own = longOptionNamed(argument);
      if (own && own->hasArgument == required_argument && argument.find('=') == std::string::npos)
        ++k;
      continue;
    }
    for (std::size_t i = 1; i < argument.size(); ++i) {
      const char* own = std::strchr(getoptTables().shortOptions.c_str(), argument[i]);
      if (!own || argument[i] == ':') {
        if (argument[i] != letter) break;  // getopt_long stopped at an earlier one
        if (i + 1 < argument.size()) return argv[k] + i + 1;
        return k + 1 < argc ? argv[k + 1] : nullptr;
      }
      if (own[1] == ':') {
        if (i + 1 == argument.size()) ++k;
        break;
      }
    }
  }
  return nullptr;
}

// Why an option was refused that getopt_long does not know: with a hint where espeak-ng or
// spd-say has it. `at` is the argument getopt_long read last.
std::string unknownOption(int argc, char** argv, int at, int letter) {
  std::string name;
  const char* value = nullptr;
  if (at > 0 && at < argc && std::string_view(argv[at]).substr(0, 2) == "--") {
    const std::string_view written = argv[at];
    const auto equals = written.find('=');
    name = written.substr(0, equals);
    if (equals != std::string_view::npos) {
      value = argv[at] + equals + 1;
    } else if (at + 1 < argc) {
      value = argv[at + 1];
    }
  } else {
    name = optionName(argc, argv, at, letter);
    if (letter > 0 && letter < 128)
      value = valueOfShortOption(argc, argv, static_cast<char>(letter));
  }
  const std::string hint = foreignOptionHint(name, value);
  return "unknown option " + name + (hint.empty() ? "" : "; " + hint);
}

// Why getopt_long refused the option it read last, at `at`, answering `c`: a value missing
// (':') or an option it does not take ('?').
std::string refusal(int argc, char** argv, int at, int c) {
  if (c == ':') {
    std::string error = optionName(argc, argv, at, optopt) + " needs a value";
    // spd-say's -v is its version.
    if (optopt == 'v') error += ": a voice (-v '?' lists them; --version: the version)";
    return error;
  }
  if (at > 0 && at < argc && std::string(argv[at]).rfind("--", 0) == 0) {
    const std::string error = refusedLongOption(argv[at]);
    return error.rfind("unknown option", 0) == 0 ? unknownOption(argc, argv, at, 0) : error;
  }
  return unknownOption(argc, argv, at, optopt);
}

// What a voice listing or -a '?' makes of the words after it: a language for the list, or an
// error. Answers why the words were refused, or "".
std::string checkListing(Options& o) {
  if (o.listAudioDevices) {
    return o.textArguments.empty() ? "" : "-a '?' lists the audio devices; it takes no text";
  }
  if (o.voiceListing == VoiceListing::kNone || o.textArguments.empty()) return {};
  // -v '?' de: the one argument after the listing is a language.
  if (o.textArguments.size() == 1 && !o.voiceLanguage &&
      looksLikeLanguage(o.textArguments.front())) {
    o.voiceLanguage = o.textArguments.front();
    o.textArguments.clear();
    return {};
  }
  return "the voice list takes one language, such as -v '?' de or --voices=de";
}

// Why options that were each understood do not go together, or "".
std::string checkTogether(const Options& o) {
  if (!o.textArguments.empty() && o.inputFile) {
    return "give the text either as arguments or with -f, not both";
  }
  if (o.fileFormat && !o.outputFile) return "--file-format needs -o FILE";
  if (o.renderSettingsGiven && !o.outputFile) {
    return "--data-format, --channels, --bit-rate and --quality need -o FILE";
  }
  if (o.outputFile && *o.outputFile == "-" && (o.interactive || o.events)) {
    return std::string(o.interactive ? "-i" : "--events") +
           " writes to standard output, where the audio goes; choose one";
  }
  if (o.literal && o.ssml) {
    return "--literal reads the text as text and --ssml as SSML; choose one";
  }
  if (o.interactive && o.events) return "-i and --events both write to standard output; choose one";
  if (o.audioDevice && (o.outputFile || o.phonemes)) {
    const std::string amplitude = amplitudeHint(*o.audioDevice);
    return std::string("-a chooses where speech is heard; ") +
           (o.outputFile ? "a render into a file plays nothing" : "--phonemes speaks nothing") +
           (amplitude.empty() ? "" : "; " + amplitude);
  }
  if (o.phonemes && (o.outputFile || o.interactive || o.events || !o.render.subtitles.empty())) {
    return "--phonemes prints phonemes instead of speaking; it does not go with -o, -i, "
           "--events or --subtitles";
  }
  if (o.voiceListing != VoiceListing::kNone && !o.render.subtitles.empty()) {
    return "--subtitles captions speech; it does not go with the voice list";
  }
  return {};
}

}  // namespace

std::string fileFormatList() {
  std::string out;
  for (const auto& format : zqv::audio::fileFormats()) {
    std::string extensions;
    for (const char* extension : format.extensions) {
      // Entries of the extension list may be null and are skipped.
      if (extension) extensions += std::string(extensions.empty() ? "." : ", .") + extension;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%-5s %-11s %-12s %s\n", format.name, format.description,
                  extensions.c_str(), format.canStream ? "can go to standard output" : "");
    // The padded columns leave spaces before the newline when the last one is empty. The loop
    // removes the character before the newline while it is a space, so the newline itself stays.
    std::string text = line;
    while (text.size() > 1 && text[text.size() - 2] == ' ') text.erase(text.size() - 2, 1);
    out += text;
  }
  return out;
}

ParsedOptions parseOptions(int argc, char** argv) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  optind = 1;
  opterr = 0;  // every message is ours
  parsed.error = valueAfterSpace(argc, argv);
  if (!parsed.error.empty()) return parsed;
  const GetoptTables& tables = getoptTables();
  const std::string shortOptions = ":" + tables.shortOptions;
  for (;;) {
    int longIndex = -1;
    const int c =
        getopt_long(argc, argv, shortOptions.c_str(), tables.longOptions.data(), &longIndex);
    if (c == -1) break;
    // After an error getopt_long has moved past the option that it could not take.
    const OptionRow* row = rowOf(c);
    parsed.error = row ? row->apply(o, optarg) : refusal(argc, argv, optind - 1, c);
    if (!parsed.error.empty()) return parsed;
  }
  for (int k = optind; k < argc; ++k) o.textArguments.emplace_back(argv[k]);

  if (o.help || o.version || o.listFileFormats || o.listDataFormats) return parsed;
  parsed.error = checkListing(o);
  if (parsed.error.empty() && !o.listAudioDevices) parsed.error = checkTogether(o);
  return parsed;
}

}  // namespace zqvsay

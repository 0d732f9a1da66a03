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

enum LongOnly {
  kVolume = 1000,
  kFileFormat,
  kProgress,
  kNoProgress,
  kEvents,
  kPhonemes,
  kVoices,
  kVersion,
  kStdout,
  kDataFormat,
  kChannels,
  kBitRate,
  kQuality,
  kSubtitles,
  kPitchRange,
  kLiteral,
  kSsml,
  kParagraphs,
  kColor,
};

// The short options, as getopt_long takes them: a colon after those that take a value.
constexpr const char* kShortOptions = "v:r:p:o:f:a:ih";

const option kLongOptions[] = {
    {"voice", required_argument, nullptr, 'v'},
    {"rate", required_argument, nullptr, 'r'},
    {"pitch", required_argument, nullptr, 'p'},
    {"pitch-range", required_argument, nullptr, kPitchRange},
    {"literal", no_argument, nullptr, kLiteral},
    {"ssml", no_argument, nullptr, kSsml},
    {"paragraphs", no_argument, nullptr, kParagraphs},
    {"color", optional_argument, nullptr, kColor},
    {"output-file", required_argument, nullptr, 'o'},
    {"input-file", required_argument, nullptr, 'f'},
    {"interactive", no_argument, nullptr, 'i'},
    {"volume", required_argument, nullptr, kVolume},
    {"audio-device", required_argument, nullptr, 'a'},
    {"file-format", required_argument, nullptr, kFileFormat},
    {"progress", no_argument, nullptr, kProgress},
    {"no-progress", no_argument, nullptr, kNoProgress},
    {"events", no_argument, nullptr, kEvents},
    {"phonemes", optional_argument, nullptr, kPhonemes},
    {"voices", optional_argument, nullptr, kVoices},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {"stdout", no_argument, nullptr, kStdout},
    {"data-format", required_argument, nullptr, kDataFormat},
    {"channels", required_argument, nullptr, kChannels},
    {"bit-rate", required_argument, nullptr, kBitRate},
    {"quality", required_argument, nullptr, kQuality},
    {"subtitles", required_argument, nullptr, kSubtitles},
    {nullptr, 0, nullptr, 0},
};

// A whole argument read as a finite number, or nothing.
std::optional<double> parseNumber(const char* text) {
  if (!text || !*text) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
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
  if (shortOption > 0 && shortOption < 128)
    return std::string("-") + static_cast<char>(shortOption);
  return index > 0 && index < argc ? argv[index] : "";
}

// A language tag as a filter of the voice list: letters and digits, in parts joined by - or _.
bool looksLikeLanguage(const std::string& text) {
  if (text.empty() || text.front() == '-' || text.back() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Why a long option that getopt_long refused was refused: it takes no value, it is an
// abbreviation of more than one option, or there is no such option.
std::string refusedLongOption(const std::string& written) {
  const auto equals = written.find('=');
  const std::string name = written.substr(2, equals == std::string::npos ? equals : equals - 2);
  std::vector<const option*> matches;
  for (const option* o = kLongOptions; o->name; ++o) {
    if (name == o->name) {
      matches = {o};
      break;
    }
    if (!name.empty() && std::string(o->name).rfind(name, 0) == 0) matches.push_back(o);
  }
  if (matches.size() == 1 && matches.front()->has_arg == no_argument &&
      equals != std::string::npos) {
    return std::string("--") + matches.front()->name + " takes no value";
  }
  if (matches.size() > 1) {
    std::sort(matches.begin(), matches.end(),
              [](const option* a, const option* b) { return std::string(a->name) < b->name; });
    std::string names;
    for (const option* o : matches)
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
const option* longOptionNamed(std::string_view written) {
  const std::string_view name = written.substr(2, written.find('=') - 2);
  const option* found = nullptr;
  for (const option* o = kLongOptions; o->name; ++o) {
    if (name == o->name) return o;
    if (!name.empty() && std::string_view(o->name).substr(0, name.size()) == name) {
      if (found) return nullptr;
      found = o;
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
      const option* own = longOptionNamed(argument);
      if (own && own->has_arg == required_argument && argument.find('=') == std::string::npos) ++k;
      continue;
    }
    for (std::size_t i = 1; i < argument.size(); ++i) {
      const char* own = std::strchr(kShortOptions, argument[i]);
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

}  // namespace

std::string fileFormatList() {
  std::string out;
  for (const auto& format : zqv::audio::fileFormats()) {
    std::string extensions;
    for (const char* extension : format.extensions) {
      if (extension) extensions += std::string(extensions.empty() ? "." : ", .") + extension;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%-5s %-11s %-12s %s\n", format.name, format.description,
                  extensions.c_str(), format.canStream ? "can go to standard output" : "");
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
  for (;;) {
    int longIndex = -1;
    const int c = getopt_long(argc, argv, (std::string(":") + kShortOptions).c_str(), kLongOptions,
                              &longIndex);
    if (c == -1) break;
    // After an error getopt_long has moved past the option that it could not take.
    const int at = optind - 1;
    switch (c) {
      case 'v':
        if (std::string(optarg) == "?") {
          o.voiceListing = VoiceListing::kText;
        } else {
          o.voice = optarg;
        }
        break;
      case 'r': {
        const auto rate = parseNumber(optarg);
        if (!rate || *rate < kMinimumRate || *rate > kMaximumRate) {
          parsed.error =
              "the rate must be from 80 to 2000 words per minute, as espeak-ng speaks, "
              "not '" +
              std::string(optarg) + "'";
          return parsed;
        }
        o.rate = rate;
        break;
      }
      case 'p':
      case kPitchRange: {
        const auto value = parseNumber(optarg);
        const char* what = c == 'p' ? "the pitch" : "the pitch range";
        if (!value || *value < 0 || *value > 100 || *value != std::floor(*value)) {
          parsed.error =
              std::string(what) + " must be a whole number from 0 to 100, not '" + optarg + "'";
          return parsed;
        }
        (c == 'p' ? o.pitch : o.pitchRange) = static_cast<int>(*value);
        break;
      }
      case kVolume: {
        const auto volume = parseNumber(optarg);
        if (!volume || *volume < 0 || *volume > 1) {
          parsed.error =
              "the volume must be a number from 0 to 1, not '" + std::string(optarg) + "'";
          return parsed;
        }
        o.volume = volume;
        break;
      }
      case 'a':
        if (!*optarg) {
          parsed.error = "-a needs the name of an audio device; -a '?' lists them";
          return parsed;
        }
        if (std::string(optarg) == "?") {
          o.listAudioDevices = true;
        } else {
          o.audioDevice = optarg;
        }
        break;
      case 'o':
        if (!*optarg) {
          parsed.error = "-o needs a file name";
          return parsed;
        }
        o.outputFile = optarg;
        break;
      case 'f':
        if (!*optarg) {
          parsed.error = "-f needs a file name, or - for standard input";
          return parsed;
        }
        o.inputFile = optarg;
        break;
      case 'i':
        o.interactive = true;
        break;
      case kFileFormat: {
        if (std::string(optarg) == "?") {
          o.listFileFormats = true;
          break;
        }
        const auto* format = zqv::audio::fileFormatNamed(optarg);
        if (!format) {
          parsed.error = "unknown file format '" + std::string(optarg) + "'; the formats are " +
                         fileFormatNames() + " (--file-format=? lists them)";
          return parsed;
        }
        o.fileFormat = format->name;
        o.render.format = format->format;
        break;
      }
      case kStdout:
        o.outputFile = "-";
        break;
      case kDataFormat: {
        if (std::string(optarg) == "?") {
          o.listDataFormats = true;
          break;
        }
        const zqv::StatusOr<zqv::audio::DataFormat> data = zqv::audio::parseDataFormat(optarg);
        if (!data.ok()) {
          parsed.error = data.status().message();
          return parsed;
        }
        o.render.data = *data;
        o.renderSettingsGiven = true;
        break;
      }
      case kChannels: {
        const auto channels = parseNumber(optarg);
        if (!channels || (*channels != 1 && *channels != 2)) {
          parsed.error = "--channels takes 1 or 2, not '" + std::string(optarg) + "'";
          return parsed;
        }
        o.render.channels = static_cast<int>(*channels);
        o.renderSettingsGiven = true;
        break;
      }
      case kBitRate: {
        const auto rate = parseNumber(optarg);
        if (!rate || *rate < 1 || *rate > 1e7 || *rate != std::floor(*rate)) {
          parsed.error = "--bit-rate takes a whole number of bits per second, not '" +
                         std::string(optarg) + "'";
          return parsed;
        }
        o.render.bitRate = static_cast<int>(*rate);
        o.renderSettingsGiven = true;
        break;
      }
      case kSubtitles:
        if (!*optarg) {
          parsed.error = "--subtitles needs a file name";
          return parsed;
        }
        if (!zqv::audio::captionFormatForPath(optarg)) {
          parsed.error = "the captions file " + std::string(optarg) +
                         " is neither WebVTT (.vtt) nor SubRip (.srt)";
          return parsed;
        }
        o.render.subtitles = optarg;
        break;
      case kQuality: {
        const auto quality = parseNumber(optarg);
        if (!quality || *quality < 0 || *quality > 1) {
          parsed.error = "--quality takes a number from 0 to 1, not '" + std::string(optarg) + "'";
          return parsed;
        }
        o.render.quality = *quality;
        o.renderSettingsGiven = true;
        break;
      }
      case kProgress:
        o.progress = ProgressMode::kOn;
        break;
      case kNoProgress:
        o.progress = ProgressMode::kOff;
        break;
      case kLiteral:
        o.literal = true;
        break;
      case kSsml:
        o.ssml = true;
        break;
      case kParagraphs:
        o.paragraphs = true;
        break;
      case kColor: {
        const std::string value = optarg ? optarg : "always";
        if (value == "auto") {
          o.color = ColorMode::kAuto;
        } else if (value == "always") {
          o.color = ColorMode::kAlways;
        } else if (value == "never") {
          o.color = ColorMode::kNever;
        } else {
          parsed.error = "--color takes auto, always or never, not '" + value + "'";
          return parsed;
        }
        break;
      }
      case kEvents:
        o.events = true;
        break;
      case kPhonemes:
        o.phonemes = true;
        if (optarg) {
          if (std::string(optarg) != "espeak" && std::string(optarg) != "ipa") {
            parsed.error = "--phonemes takes espeak or ipa, not '" + std::string(optarg) + "'";
            return parsed;
          }
          o.phonemeNotation = optarg;
        }
        break;
      case kVoices:
        if (!optarg || std::string(optarg) == "text") {
          o.voiceListing = VoiceListing::kText;
        } else if (std::string(optarg) == "json") {
          o.voiceListing = VoiceListing::kJson;
        } else if (looksLikeLanguage(optarg)) {
          o.voiceListing = VoiceListing::kText;
          o.voiceLanguage = optarg;
        } else {
          parsed.error =
              "--voices takes text, json or a language, not '" + std::string(optarg) + "'";
          return parsed;
        }
        break;
      case 'h':
        o.help = true;
        break;
      case kVersion:
        o.version = true;
        break;
      case ':':
        parsed.error = optionName(argc, argv, at, optopt) + " needs a value";
        // spd-say's -v is its version.
        if (optopt == 'v') parsed.error += ": a voice (-v '?' lists them; --version: the version)";
        return parsed;
      case '?':
      default:
        if (at > 0 && at < argc && std::string(argv[at]).rfind("--", 0) == 0) {
          parsed.error = refusedLongOption(argv[at]);
          if (parsed.error.rfind("unknown option", 0) == 0) {
            parsed.error = unknownOption(argc, argv, at, 0);
          }
        } else {
          parsed.error = unknownOption(argc, argv, at, optopt);
        }
        return parsed;
    }
  }
  for (int k = optind; k < argc; ++k) o.textArguments.emplace_back(argv[k]);

  if (o.help || o.version || o.listFileFormats || o.listDataFormats) return parsed;
  if (o.listAudioDevices) {
    if (!o.textArguments.empty()) parsed.error = "-a '?' lists the audio devices; it takes no text";
    return parsed;
  }
  if (o.voiceListing != VoiceListing::kNone && !o.textArguments.empty()) {
    // -v '?' de: the one argument after the listing is a language.
    if (o.textArguments.size() == 1 && !o.voiceLanguage &&
        looksLikeLanguage(o.textArguments.front())) {
      o.voiceLanguage = o.textArguments.front();
      o.textArguments.clear();
    } else {
      parsed.error = "the voice list takes one language, such as -v '?' de or --voices=de";
      return parsed;
    }
  }
  if (!o.textArguments.empty() && o.inputFile) {
    parsed.error = "give the text either as arguments or with -f, not both";
  } else if (o.fileFormat && !o.outputFile) {
    parsed.error = "--file-format needs -o FILE";
  } else if (o.renderSettingsGiven && !o.outputFile) {
    parsed.error = "--data-format, --channels, --bit-rate and --quality need -o FILE";
  } else if (o.outputFile && *o.outputFile == "-" && (o.interactive || o.events)) {
    parsed.error = std::string(o.interactive ? "-i" : "--events") +
                   " writes to standard output, where the audio goes; choose one";
  } else if (o.literal && o.ssml) {
    parsed.error = "--literal reads the text as text and --ssml as SSML; choose one";
  } else if (o.interactive && o.events) {
    parsed.error = "-i and --events both write to standard output; choose one";
  } else if (o.audioDevice && (o.outputFile || o.phonemes)) {
    const std::string amplitude = amplitudeHint(*o.audioDevice);
    parsed.error =
        std::string("-a chooses where speech is heard; ") +
        (o.outputFile ? "a render into a file plays nothing" : "--phonemes speaks nothing") +
        (amplitude.empty() ? "" : "; " + amplitude);
  } else if (o.phonemes &&
             (o.outputFile || o.interactive || o.events || !o.render.subtitles.empty())) {
    parsed.error =
        "--phonemes prints phonemes instead of speaking; it does not go with -o, -i, "
        "--events or --subtitles";
  } else if (o.voiceListing != VoiceListing::kNone && !o.render.subtitles.empty()) {
    parsed.error = "--subtitles captions speech; it does not go with the voice list";
  }
  return parsed;
}

}  // namespace zqvsay

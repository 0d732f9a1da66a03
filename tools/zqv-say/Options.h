// Command-line options of zqv-say.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zqv/audio_files.h"

namespace zqvsay {

enum class ProgressMode { kAuto, kOn, kOff };
enum class ColorMode { kAuto, kAlways, kNever };

// The rates that espeak-ng speaks, in words per minute.
inline constexpr double kMinimumRate = 80;
inline constexpr double kMaximumRate = 2000;
enum class VoiceListing { kNone, kText, kJson };

struct Options {
  std::vector<std::string> textArguments;  // the words given on the command line
  std::optional<std::string> inputFile;    // -f FILE; "-" is standard input
  std::optional<std::string> voice;        // -v VOICE, an identifier or a name
  VoiceListing voiceListing = VoiceListing::kNone;
  std::optional<std::string> voiceLanguage;  // only the voices of this language are listed
  std::optional<double> rate;                // -r, words per minute, kMinimumRate to kMaximumRate
  std::optional<int> pitch;                  // -p, espeak-ng's pitch, 0 to 100
  std::optional<int> pitchRange;             // --pitch-range, 0 to 100
  std::optional<double> volume;              // --volume, 0 to 1
  std::optional<std::string> audioDevice;    // -a NAME: the sink that speech aloud plays on
  bool listAudioDevices = false;             // -a '?'
  std::optional<std::string> outputFile;     // -o FILE; "-" (-o - or --stdout) is standard output
  std::optional<std::string> fileFormat;     // --file-format, lower case
  bool listFileFormats = false;              // --file-format=?
  bool listDataFormats = false;              // --data-format=?
  // --file-format, --data-format, --channels, --bit-rate, --quality and --subtitles, as the
  // synthesizer takes them (--subtitles also without -o: zqv-say captions speech aloud itself)
  zqv::audio::RenderSettings render;
  bool renderSettingsGiven = false;  // any of those but --file-format and --subtitles
  bool interactive = false;          // -i
  ProgressMode progress = ProgressMode::kAuto;
  bool literal = false;                // --literal: no embedded commands read
  ColorMode color = ColorMode::kAuto;  // --color
  bool paragraphs = false;             // --paragraphs: standard input spoken paragraph by paragraph
  bool ssml = false;                   // --ssml: the text is SSML, a whole document or its content
  bool events = false;                 // --events
  bool phonemes = false;               // --phonemes
  std::optional<std::string> phonemeNotation;  // --phonemes=espeak|ipa; else the setting decides
  bool help = false;
  bool version = false;
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line was understood
};

ParsedOptions parseOptions(int argc, char** argv);

// The lines of --file-format=?: each format's name, description and extensions, and whether
// it can be written to standard output.
std::string fileFormatList();

}  // namespace zqvsay

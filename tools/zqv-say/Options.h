// Command-line options of zqv-say.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zqvsay {

enum class ProgressMode { kAuto, kOn, kOff };
enum class VoiceListing { kNone, kText, kJson };

struct Options {
  std::vector<std::string> textArguments;  // the words given on the command line
  std::optional<std::string> inputFile;    // -f FILE; "-" is standard input
  std::optional<std::string> voice;        // -v VOICE, an identifier or a name
  VoiceListing voiceListing = VoiceListing::kNone;
  std::optional<std::string> voiceLanguage;  // only the voices of this language are listed
  std::optional<double> rate;                // -r, words per minute
  std::optional<double> volume;              // --volume, 0 to 1
  std::optional<std::string> outputFile;     // -o FILE
  std::optional<std::string> fileFormat;     // --file-format, lower case
  bool interactive = false;                  // -i
  ProgressMode progress = ProgressMode::kAuto;
  bool events = false;    // --events
  bool phonemes = false;  // --phonemes
  bool help = false;
  bool version = false;
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line was understood
};

ParsedOptions parseOptions(int argc, char** argv);

// The file formats that --file-format takes, and the extensions that each is written under.
struct FileFormatInfo {
  const char* name;                     // as --file-format spells it
  const char* description;              // for messages
  std::vector<std::string> extensions;  // lower case, without the dot; the first is preferred
};
const std::vector<FileFormatInfo>& fileFormats();
const FileFormatInfo* fileFormatByName(const std::string& name);
// The format that a file name's extension names (case-insensitive), or null.
const FileFormatInfo* fileFormatForPath(const std::string& path);

}  // namespace zqvsay

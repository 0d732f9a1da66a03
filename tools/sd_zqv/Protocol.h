// The output-module protocol as sd_zqv reads it: speech-dispatcher writes one command a line on
// the module's standard input, some of them followed by a block of lines that ends with a line
// holding a single dot. RequestReader turns those lines into whole requests and says what to
// acknowledge at once; the replies and events the module writes are spelled out below.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sdzqv {

// Replies to requests.
inline constexpr const char* kInitDone = "299 OK LOADED SUCCESSFULLY";
inline constexpr const char* kInitFailed = "399 ERR CANT INIT MODULE";
inline constexpr const char* kReceivingMessage = "202 OK RECEIVING MESSAGE";
inline constexpr const char* kSpeaking = "200 OK SPEAKING";
inline constexpr const char* kCannotSpeak = "301 ERROR CANT SPEAK";
inline constexpr const char* kMoreThanOneLine = "305 DATA MORE THAN ONE LINE";
inline constexpr const char* kReceivingSettings = "203 OK RECEIVING SETTINGS";
inline constexpr const char* kSettingsReceived = "203 OK SETTINGS RECEIVED";
inline constexpr const char* kReceivingAudio = "207 OK RECEIVING AUDIO SETTINGS";
inline constexpr const char* kAudioInitialized = "203 OK AUDIO INITIALIZED";
inline constexpr const char* kAudioFailed = "300 MODULE ERROR";
inline constexpr const char* kReceivingLogLevel = "207 OK RECEIVING LOGLEVEL SETTINGS";
inline constexpr const char* kLogLevelSet = "203 OK LOGLEVEL SET";
inline constexpr const char* kVoiceListSent = "200 OK VOICE LIST SENT";
inline constexpr const char* kCannotListVoices = "304 CANT LIST VOICES";
inline constexpr const char* kCannotOpenDebugFile = "303 CANT OPEN CUSTOM DEBUG FILE";
inline constexpr const char* kQuit = "210 OK QUIT";
inline constexpr const char* kBadSyntax = "302 ERROR BAD SYNTAX";
inline constexpr const char* kBadParameter = "303 ERROR INVALID PARAMETER OR VALUE";
inline constexpr const char* kUnknownCommand = "300 ERR UNKNOWN COMMAND";
inline constexpr const char* kInternalError = "401 ERROR INTERNAL";

// Events, written whenever they happen between replies.
inline constexpr const char* kEventBegin = "701 BEGIN";
inline constexpr const char* kEventEnd = "702 END";
inline constexpr const char* kEventStop = "703 STOP";
inline constexpr const char* kEventPause = "704 PAUSE";
// The two lines of an index-mark event.
std::string indexMarkEvent(const std::string& name);

// The prefix speech-dispatcher gives the marks it puts into a text to pause and resume at.
inline constexpr const char* kServerMarkPrefix = "__spd_";

struct Request {
  enum class Kind {
    kInit,
    kAudio,
    kLogLevel,
    kSet,
    kSpeak,
    kChar,
    kKey,
    kSoundIcon,
    kStop,
    kPause,
    kListVoices,
    kDebug,
    kQuit,
  };
  Kind kind = Kind::kInit;
  // SPEAK, CHAR, KEY and SOUND_ICON: the data, its lines joined with "\n", dots unescaped.
  std::string data;
  std::size_t dataLines = 0;
  // SET, AUDIO and LOGLEVEL: the name=value lines in order.
  std::vector<std::pair<std::string, std::string>> parameters;
  // A parameter line had no name, no "=" or no value.
  bool badSyntax = false;
  // LIST VOICES and DEBUG: the words after the command.
  std::vector<std::string> arguments;
};

class RequestReader {
 public:
  struct Step {
    std::string reply;               // to write at once, before anything else; may be empty
    std::optional<Request> request;  // a request that is complete with this line
  };
  // Takes one line, without its line feed.
  Step feed(const std::string& line);
  // True while the lines of a block are being read.
  bool inBlock() const { return block_.has_value(); }

 private:
  std::optional<Request> block_;
};

// The words of a line, split at spaces.
std::vector<std::string> splitWords(const std::string& line);

}  // namespace sdzqv

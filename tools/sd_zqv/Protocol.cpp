/*
 * Turns input lines into requests, one line at a time, with `block_` as the only state between
 * calls. A command without a block gives its request at once; one with a block gives an
 * acknowledgement first and its request at the closing dot. Inside a block a line is content,
 * never a command, so "STOP" there is text to speak or a faulty parameter.
 */
#include "Protocol.h"

namespace sdzqv {

namespace {

using Kind = Request::Kind;

bool isDataBlock(Kind kind) {
  return kind == Kind::kSpeak || kind == Kind::kChar || kind == Kind::kKey ||
         kind == Kind::kSoundIcon;
}

// The command that a whole line names, with the acknowledgement of a block command.
struct Command {
  const char* line;
  Kind kind;
  const char* acknowledgement;  // null for a command without a block
};

// Matched against the whole line, case included. LIST VOICES and DEBUG take words after them, so
// `feed` handles them apart.
constexpr Command kCommands[] = {
    {"INIT", Kind::kInit, nullptr},
    {"SPEAK", Kind::kSpeak, kReceivingMessage},
    {"CHAR", Kind::kChar, kReceivingMessage},
    {"KEY", Kind::kKey, kReceivingMessage},
    {"SOUND_ICON", Kind::kSoundIcon, kReceivingMessage},
    {"STOP", Kind::kStop, nullptr},
    {"PAUSE", Kind::kPause, nullptr},
    {"SET", Kind::kSet, kReceivingSettings},
    {"AUDIO", Kind::kAudio, kReceivingAudio},
    {"LOGLEVEL", Kind::kLogLevel, kReceivingLogLevel},
    {"QUIT", Kind::kQuit, nullptr},
};

}  // namespace

std::string indexMarkEvent(const std::string& name) { return "700-" + name + "\n700 INDEX MARK"; }

// Runs of spaces give no empty words: " a  b" becomes "a" and "b". A tab is part of a word.
std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t begin = line.find_first_not_of(' ', at);
    if (begin == std::string::npos) break;
    std::size_t end = line.find(' ', begin);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(begin, end - begin));
    at = end;
  }
  return words;
}

RequestReader::Step RequestReader::feed(const std::string& line) {
  Step step;
  if (block_) {
    if (line == ".") {
      step.request = std::move(block_);
      // Moving from an optional leaves it holding a value, so without the reset the next command
      // would be read as part of the block.
      block_.reset();
      return step;
    }
    Request& request = *block_;
    if (isDataBlock(request.kind)) {
      // A line of the data that begins with a dot was sent with one more in front.
      const std::string text = !line.empty() && line[0] == '.' ? line.substr(1) : line;
      // The count is tested, not the data, so that an empty first line is kept: "" and then "a"
      // give "\na".
      if (request.dataLines > 0) request.data += '\n';
      request.data += text;
      ++request.dataLines;
      return step;
    }
    // The first "=" divides the line, so "a=b=c" sets "a" to "b=c". A faulty line only marks the
    // request, and the good lines are still collected.
    const std::size_t equals = line.find('=');
    if (equals == 0 || equals == std::string::npos || equals + 1 == line.size()) {
      request.badSyntax = true;
    } else {
      request.parameters.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return step;
  }

  for (const Command& command : kCommands) {
    if (line != command.line) continue;
    Request request;
    request.kind = command.kind;
    if (command.acknowledgement != nullptr) {
      step.reply = command.acknowledgement;
      block_ = std::move(request);
    } else {
      step.request = std::move(request);
    }
    return step;
  }
  std::vector<std::string> words = splitWords(line);
  // The second test on the line itself refuses leading spaces and more than one space between the
  // two words.
  if (words.size() >= 2 && words[0] == "LIST" && words[1] == "VOICES" &&
      line.starts_with("LIST VOICES")) {
    Request request;
    request.kind = Kind::kListVoices;
    request.arguments.assign(words.begin() + 2, words.end());
    step.request = std::move(request);
    return step;
  }
  if (!words.empty() && words[0] == "DEBUG" && line.starts_with("DEBUG")) {
    Request request;
    request.kind = Kind::kDebug;
    request.arguments.assign(words.begin() + 1, words.end());
    step.request = std::move(request);
    return step;
  }
  step.reply = kUnknownCommand;
  return step;
}

}  // namespace sdzqv

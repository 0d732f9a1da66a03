// Text preparation for the espeak-ng engine.
//
// Embedded speech commands
// ------------------------
// A command block is the begin delimiter "[[", one or more commands separated by ";", and the
// end delimiter "]]". A command is a four-letter name (in any case), white space, and its
// argument. Blocks are not spoken and hold no words; the text around them is spoken as usual.
// A text with at least one begin delimiter is given to the engine as an SSML document, and each
// command is carried out with espeak-ng's own means:
//
//   sync N | 0xH | 'ABCD'   A sync point: <mark name="mK"/>. N is decimal, H hexadecimal, both
//                           up to 32 bits; 'ABCD' (or "ABCD") is a four-character code. The sync
//                           message is the argument as written, or the four characters of a code.
//   slnc MS                 Silence of MS milliseconds (0 to 60000): <break time="MSms"/>, the
//                           pause where it stands (after a sentence's end, see EngineInput).
//   rate [+|-]WPM           Words per minute, absolute or relative to the current rate; the result
//                           must lie within espeak-ng's 80 to 2000: U+0001 WPM "S" (before the
//                           first word, the rate the engine starts at; see CommandWriter).
//   volm [+|-]V             Volume 0.0 to 1.0, absolute or relative: U+0001 100*V "A".
//   pbas [+|-]P             Pitch base on espeak-ng's scale 0 to 100: U+0001 P "P".
//   pmod [+|-]M             Pitch modulation (range) 0 to 100: U+0001 M "R".
//   emph + | -              The next word is stressed (<emphasis>) or reduced
//                           (<emphasis level="reduced">).
//   char LTRL | NORM        Spell out the text that follows, or read it normally:
//                           <say-as interpret-as="characters">.
//   nmbr LTRL | NORM        Read numbers digit by digit, or normally:
//                           <say-as interpret-as="tts:digits">. Spelling out wins over both.
//   inpt PHON | TEXT        The text that follows is espeak-ng phoneme input, or text again. Each
//                           run of phonemes goes to the engine as [[...]] (phoneme input on); it
//                           must be printable ASCII. Its words are its runs of non-space.
//   cmnt ...                A comment: the rest of the block is ignored.
//   rset [0]                Back to the settings given: rate, volume, pitch, modulation, no
//                           pending emphasis, char and nmbr NORM, inpt TEXT.
//   dlim [BEGIN END]        New delimiters (one or two characters each, no white space or ";")
//                           from the end of this block on; without arguments, "[[" and "]]".
//
// Prosody and say-as apply from the command to the next change, prosody from the next word on; each
// say-as change closes the element open and opens the one the new state needs, so elements never
// nest and no value compounds.
//
// Faults are reported in `errors` with the UTF-16 index of the begin delimiter of the block that
// holds the faulty command (for a run of phonemes that is not ASCII, of the block whose `inpt
// PHON` began it) and one of these messages: "unknown command", "missing command", "missing
// argument", "malformed argument", "value out of range", "unclosed command", "invalid phoneme
// input". A faulty command does nothing; the other commands of its block still take effect. An
// unclosed block runs to the end of the text, which is not spoken.
//
// SSML input
// ----------
// A text that begins with "<speak" (after white space, and an XML declaration, comments or a
// document type declaration) is an SSML document and is given to the
// engine as it is, except that each <mark name="..."/> becomes a mark of the preparation's own
// ("mK") whose sync message is the name, entities decoded. espeak-ng drops a mark that follows a
// full stop and a space, and keeps a stray quote in single-quoted names: generated names are
// always double-quoted, and the space after such a full stop becomes a line break. The values
// of prosody (rate, volume, pitch, range) and of a break's time are kept within what the engine
// takes (a rate up to 2,500%, a break up to a minute, ...) and written in a few digits: a value
// past them, or longer than the engine reads a tag, multiplied the audio or was read out as
// text. The ends of prosody and emphasis elements come right before the next spoken character
// (Ssml.cpp), so that they change no word before them. Its words are those of its character
// data, entities decoded, with every tag standing as a space.
#include "engine/text/PreparedText.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "engine/text/EngineInput.h"

namespace zqv::engine {
namespace {

using text::EngineInput;
using text::VisibleText;

using text::kMaximumRate;
using text::kMinimumRate;
using text::kSpedUpRate;
constexpr double kMaximumSilenceMs = 60000;

bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::u16string_view trim(std::u16string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::uint32_t u32(std::size_t n) { return static_cast<std::uint32_t>(n); }

// Everything the commands can change, beside the delimiters.
struct State {
  double rate = 175;
  double volume = 1;
  double pitch = 50;
  double range = 50;
  bool charLiteral = false;
  bool numberLiteral = false;
  bool operator==(const State&) const = default;
};

bool sameProsody(const State& a, const State& b) {
  return a.rate == b.rate && a.volume == b.volume && a.pitch == b.pitch && a.range == b.range;
}

State stateOf(const SpeechSettings& s) {
  return {s.rateWordsPerMinute, s.volume, s.pitchBase, s.pitchModulation, false, false};
}

// What the commands of a text amount to, in text order.
struct Item {
  enum Kind { kText, kPhonemes, kSync, kSilence, kState, kEmphasis } kind = kText;
  std::uint32_t begin = 0;  // the original text of kText and kPhonemes, the command otherwise
  std::uint32_t end = 0;
  State state;              // kState
  double silenceMs = 0;     // kSilence
  int emphasis = 0;         // kEmphasis: +1 or -1
  std::size_t sync = 0;     // kSync: index in `syncs`
  std::uint32_t block = 0;  // kPhonemes: the begin delimiter of the block that began the run
};

Item makeItem(Item::Kind kind, std::size_t begin, std::size_t end) {
  Item item;
  item.kind = kind;
  item.begin = static_cast<std::uint32_t>(begin);
  item.end = static_cast<std::uint32_t>(end);
  return item;
}

enum class Fault { kNone, kUnknown, kMissingArgument, kMalformed, kOutOfRange };

const char16_t* messageOf(Fault fault) {
  switch (fault) {
    case Fault::kUnknown:
      return u"unknown command";
    case Fault::kMissingArgument:
      return u"missing argument";
    case Fault::kMalformed:
      return u"malformed argument";
    case Fault::kOutOfRange:
      return u"value out of range";
    case Fault::kNone:
      break;
  }
  return u"";
}

// A decimal number, [+|-]digits[.digits], as written in an argument.
struct Number {
  double value = 0;
  int sign = 0;  // 0 when absolute
};

std::optional<Number> parseNumber(std::u16string_view arg, bool allowSign, Fault& fault) {
  Number n;
  if (allowSign && !arg.empty() && (arg[0] == u'+' || arg[0] == u'-')) {
    n.sign = arg[0] == u'+' ? 1 : -1;
    arg.remove_prefix(1);
  }
  std::string ascii;
  bool digits = false;
  bool point = false;
  for (char16_t c : arg) {
    if (c >= u'0' && c <= u'9') {
      digits = true;
    } else if (c == u'.' && !point) {
      point = true;
    } else {
      fault = Fault::kMalformed;
      return std::nullopt;
    }
    ascii.push_back(static_cast<char>(c));
  }
  if (!digits) {
    fault = Fault::kMalformed;
    return std::nullopt;
  }
  auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), n.value);
  if (result.ec != std::errc() || !std::isfinite(n.value)) {
    fault = Fault::kOutOfRange;
    return std::nullopt;
  }
  return n;
}

// Applies an absolute or relative number to `value`, within [low, high].
Fault applyNumber(std::u16string_view arg, double low, double high, double& value) {
  if (arg.empty()) return Fault::kMissingArgument;
  Fault fault = Fault::kNone;
  auto n = parseNumber(arg, true, fault);
  if (!n) return fault;
  double result = n->sign == 0 ? n->value : value + n->sign * n->value;
  if (result < low || result > high) return Fault::kOutOfRange;
  value = result;
  return Fault::kNone;
}

// A sync argument: its message, or a fault.
Fault parseSync(std::u16string_view arg, std::u16string& message) {
  if (arg.empty()) return Fault::kMissingArgument;
  if (arg[0] == u'\'' || arg[0] == u'"') {
    // A four-character code between quotes of one kind.
    if (arg.size() != 6 || arg.back() != arg[0]) return Fault::kMalformed;
    for (std::size_t i = 1; i < 5; ++i) {
      if (arg[i] < 0x20 || (arg[i] >= 0xD800 && arg[i] <= 0xDFFF)) return Fault::kMalformed;
    }
    message.assign(arg.substr(1, 4));
    return Fault::kNone;
  }
  std::uint64_t value = 0;
  std::u16string_view digits = arg;
  int base = 10;
  if (arg.size() > 2 && arg[0] == u'0' && (arg[1] == u'x' || arg[1] == u'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  for (char16_t c : digits) {
    int d = -1;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    if (d < 0) return Fault::kMalformed;
    if (value <= 0xFFFFFFFFull) value = value * base + d;
  }
  if (digits.empty()) return Fault::kMalformed;
  if (value > 0xFFFFFFFFull) return Fault::kOutOfRange;
  message.assign(arg);
  return Fault::kNone;
}

std::u16string_view kDefaultBegin = u"[[";
std::u16string_view kDefaultEnd = u"]]";

class CommandReader {
 public:
  CommandReader(std::u16string_view text, const SpeechSettings& settings, PreparedText& prepared)
      : text_(text), base_(stateOf(settings)), state_(base_), prepared_(prepared) {}

  std::vector<Item> read();

 private:
  void readBlock(std::size_t begin, std::size_t contentBegin, std::size_t contentEnd);
  // Carries out one command (its text with no separators around); `at` is its index, `block`
  // the index of the begin delimiter of its block, where its faults are reported.
  void command(std::u16string_view command, std::size_t at, std::size_t block, bool& comment);
  // The commands that do more than change the state: each answers its argument's fault. A sync,
  // a silence and an emphasis are items at `at`; `inpt` starts or ends phoneme input (begun in
  // `block`); `rset` sets `next` to the settings; `dlim` changes the delimiters after this block.
  Fault sync(std::u16string_view arg, std::size_t at);
  Fault silence(std::u16string_view arg, std::size_t at);
  Fault emphasis(std::u16string_view arg, std::size_t at);
  Fault input(std::u16string_view arg, std::size_t block);
  Fault reset(std::u16string_view arg, std::size_t at, State& next);
  Fault delimiters(std::u16string_view arg);
  void error(std::size_t at, const char16_t* message) {
    prepared_.errors.push_back({u32(at), message});
  }
  void setState(const State& state, std::size_t at) {
    state_ = state;
    Item item = makeItem(Item::kState, at, at);
    item.state = state;
    items_.push_back(item);
  }

  std::u16string_view text_;
  State base_;
  State state_;
  bool phonemes_ = false;
  std::size_t phonemesBlock_ = 0;  // the block whose `inpt PHON` began phoneme input
  std::u16string begin_{kDefaultBegin};
  std::u16string end_{kDefaultEnd};
  std::optional<std::pair<std::u16string, std::u16string>> nextDelimiters_;
  PreparedText& prepared_;
  std::vector<Item> items_;
};

std::vector<Item> CommandReader::read() {
  std::size_t at = 0;
  while (at < text_.size()) {
    std::size_t open = text_.find(begin_, at);
    std::size_t textEnd = open == std::u16string_view::npos ? text_.size() : open;
    if (textEnd > at) {
      items_.push_back(makeItem(phonemes_ ? Item::kPhonemes : Item::kText, at, textEnd));
      items_.back().block = u32(phonemesBlock_);
    }
    if (open == std::u16string_view::npos) break;
    std::size_t contentBegin = open + begin_.size();
    std::size_t close = text_.find(end_, contentBegin);
    if (close == std::u16string_view::npos) {
      error(open, u"unclosed command");
      break;
    }
    readBlock(open, contentBegin, close);
    at = close + end_.size();
    if (nextDelimiters_) {
      begin_ = std::move(nextDelimiters_->first);
      end_ = std::move(nextDelimiters_->second);
      nextDelimiters_.reset();
    }
  }
  return std::move(items_);
}

void CommandReader::readBlock(std::size_t begin, std::size_t contentBegin, std::size_t contentEnd) {
  bool any = false;
  std::size_t at = contentBegin;
  while (at < contentEnd) {
    // A command ends at the next ";" outside quotes.
    std::size_t stop = at;
    char16_t quote = 0;
    for (; stop < contentEnd; ++stop) {
      char16_t c = text_[stop];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == u'\'' || c == u'"') {
        quote = c;
      } else if (c == u';') {
        break;
      }
    }
    std::size_t first = at;
    while (first < stop && isSpace(text_[first])) ++first;
    if (first < stop) {
      any = true;
      bool comment = false;
      command(trim(text_.substr(first, stop - first)), first, begin, comment);
      if (comment) return;
    }
    at = stop + 1;
  }
  if (!any) error(begin, u"missing command");
}

// An on/off argument: `on` or `off` in any case.
Fault choice(std::u16string_view arg, std::u16string_view on, std::u16string_view off,
             bool& value) {
  if (arg.empty()) return Fault::kMissingArgument;
  if (equalsIgnoringCase(arg, on)) {
    value = true;
  } else if (equalsIgnoringCase(arg, off)) {
    value = false;
  } else {
    return Fault::kMalformed;
  }
  return Fault::kNone;
}

// A delimiter of `dlim`: one or two characters, no white space or ";".
bool validDelimiter(std::u16string_view d) {
  if (d.empty() || d.size() > 2) return false;
  return std::none_of(d.begin(), d.end(), [](char16_t c) { return isSpace(c) || c == u';'; });
}

Fault CommandReader::sync(std::u16string_view arg, std::size_t at) {
  std::u16string message;
  const Fault fault = parseSync(arg, message);
  if (fault != Fault::kNone) return fault;
  const std::size_t index = prepared_.syncs.size();
  prepared_.syncs.push_back({"m" + std::to_string(index), std::move(message), u32(at)});
  Item item = makeItem(Item::kSync, at, at);
  item.sync = index;
  items_.push_back(item);
  return Fault::kNone;
}

Fault CommandReader::silence(std::u16string_view arg, std::size_t at) {
  if (arg.empty()) return Fault::kMissingArgument;
  Fault fault = Fault::kNone;
  const std::optional<Number> n = parseNumber(arg, false, fault);
  if (!n) return fault;
  if (n->value > kMaximumSilenceMs) return Fault::kOutOfRange;
  Item item = makeItem(Item::kSilence, at, at);
  item.silenceMs = n->value;
  items_.push_back(item);
  return Fault::kNone;
}

Fault CommandReader::emphasis(std::u16string_view arg, std::size_t at) {
  if (arg.empty()) return Fault::kMissingArgument;
  if (arg != u"+" && arg != u"-") return Fault::kMalformed;
  Item item = makeItem(Item::kEmphasis, at, at);
  item.emphasis = arg == u"+" ? 1 : -1;
  items_.push_back(item);
  return Fault::kNone;
}

Fault CommandReader::input(std::u16string_view arg, std::size_t block) {
  bool phonemes = phonemes_;
  const Fault fault = choice(arg, u"PHON", u"TEXT", phonemes);
  if (fault != Fault::kNone) return fault;
  if (phonemes && !phonemes_) phonemesBlock_ = block;
  phonemes_ = phonemes;
  return Fault::kNone;
}

Fault CommandReader::reset(std::u16string_view arg, std::size_t at, State& next) {
  if (!arg.empty() && arg != u"0") return Fault::kMalformed;
  next = base_;
  phonemes_ = false;
  items_.push_back(makeItem(Item::kEmphasis, at, at));  // clears a pending emphasis
  return Fault::kNone;
}

Fault CommandReader::delimiters(std::u16string_view arg) {
  if (arg.empty()) {
    nextDelimiters_.emplace(kDefaultBegin, kDefaultEnd);
    return Fault::kNone;
  }
  std::size_t gap = 0;
  while (gap < arg.size() && !isSpace(arg[gap])) ++gap;
  const std::u16string_view open = arg.substr(0, gap);
  const std::u16string_view close = trim(arg.substr(gap));
  if (!validDelimiter(open) || !validDelimiter(close)) return Fault::kMalformed;
  nextDelimiters_.emplace(open, close);
  return Fault::kNone;
}

void CommandReader::command(std::u16string_view cmd, std::size_t at, std::size_t block,
                            bool& comment) {
  std::size_t nameLength = 0;
  while (nameLength < cmd.size() && !isSpace(cmd[nameLength])) ++nameLength;
  const std::u16string_view name = cmd.substr(0, nameLength);
  const std::u16string_view arg = trim(cmd.substr(nameLength));
  auto is = [&](std::u16string_view n) { return equalsIgnoringCase(name, n); };

  if (is(u"cmnt")) {
    comment = true;
    return;
  }
  State next = state_;
  Fault fault = Fault::kUnknown;
  if (is(u"sync")) {
    fault = sync(arg, at);
  } else if (is(u"slnc")) {
    fault = silence(arg, at);
  } else if (is(u"rate")) {
    fault = applyNumber(arg, kMinimumRate, kMaximumRate, next.rate);
  } else if (is(u"volm")) {
    fault = applyNumber(arg, 0, 1, next.volume);
  } else if (is(u"pbas")) {
    fault = applyNumber(arg, 0, 100, next.pitch);
  } else if (is(u"pmod")) {
    fault = applyNumber(arg, 0, 100, next.range);
  } else if (is(u"emph")) {
    fault = emphasis(arg, at);
  } else if (is(u"char")) {
    fault = choice(arg, u"LTRL", u"NORM", next.charLiteral);
  } else if (is(u"nmbr")) {
    fault = choice(arg, u"LTRL", u"NORM", next.numberLiteral);
  } else if (is(u"inpt")) {
    fault = input(arg, block);
  } else if (is(u"rset")) {
    fault = reset(arg, at, next);
  } else if (is(u"dlim")) {
    fault = delimiters(arg);
  }
  if (fault != Fault::kNone) {
    error(block, messageOf(fault));
  } else if (!(next == state_)) {
    setState(next, at);
  }
}

// Writes the engine's SSML for the items read from a text with commands.
//
// Rate, volume, pitch and range are given as espeak-ng's own commands (U+0001, a number, a
// letter), in its units: words per minute as its rate parameter takes them, not a percentage of
// another rate. espeak-ng applies such a command to the word that follows it in its clause (one
// at the end of a clause changes the clause's last word), so each is written right before the
// next spoken character: after the white space and punctuation that stand between the command and
// the next word, and not at all when no word follows. What the text asks for before its first word
// is the engine's rate to start with (`PreparedText::rateWordsPerMinute`), so that the whole range
// of rates holds there. Later in the text a change to or from a rate of 450 or more starts a
// request of its own right there (`PreparedText::requests`), at that rate (see kSpedUpRate).
class CommandWriter {
 public:
  CommandWriter(std::u16string_view text, const SpeechSettings& settings, PreparedText& prepared)
      : text_(text),
        base_(stateOf(settings)),
        open_(base_),
        wanted_(base_),
        engine_(base_),
        prepared_(prepared),
        input_(true) {}

  void write(const std::vector<Item>& items);

 private:
  void sync();  // opens the say-as elements the wanted state needs, if it changed
  void closeElements();
  // Gives the engine the prosody asked for, where a word follows.
  void writeProsody();
  // Ends the request here and starts the next one, at the rate asked for: the say-as element
  // open is opened again in it, and the other prosody is given again before the next word.
  void startRequest();
  // Notes the last character of text[begin, end) that is not white space, if there is one.
  void noteSpoken(std::uint32_t begin, std::uint32_t end);
  // Appends text, the prosody asked for before its first spoken character.
  void appendSpoken(std::uint32_t begin, std::uint32_t end);
  void writeText(std::uint32_t begin, std::uint32_t end);
  void writePhonemes(std::uint32_t begin, std::uint32_t end);

  std::u16string_view text_;
  State base_;
  State open_;    // the state the open say-as elements give
  State wanted_;  // the state the commands ask for
  State engine_;  // the prosody the engine has been given
  bool spokenYet_ = false;
  char16_t lastSpoken_ = 0;  // the last character of text given that is not white space
  bool sayAsOpen_ = false;
  int emphasis_ = 0;
  PreparedText& prepared_;
  EngineInput input_;
};

// The say-as element that spells out (`characters`) or reads numbers digit by digit.
const char* sayAsElement(bool characters) {
  return characters ? "<say-as interpret-as=\"characters\">"
                    : "<say-as interpret-as=\"tts:digits\">";
}

// The engine's values: as the synthesizer gives its own settings to the engine.
int engineValue(double value, double low, double high) {
  return int(std::lround(std::clamp(value, low, high)));
}

void CommandWriter::writeProsody() {
  if (!spokenYet_) {
    // Before the first word: the engine starts at this rate (and the settings' other values,
    // which the commands below change).
    spokenYet_ = true;
    if (wanted_.rate != base_.rate) prepared_.rateWordsPerMinute = float(wanted_.rate);
    engine_.rate = wanted_.rate;
  } else if (wanted_.rate != engine_.rate &&
             (wanted_.rate >= kSpedUpRate || engine_.rate >= kSpedUpRate)) {
    startRequest();
  }
  std::string commands;
  auto command = [&](double wanted, double& given, int value, char letter) {
    if (wanted == given) return;
    commands += '\x01';
    commands += std::to_string(value);
    commands += letter;
    given = wanted;
  };
  command(wanted_.rate, engine_.rate, engineValue(wanted_.rate, kMinimumRate, kMaximumRate), 'S');
  command(wanted_.volume, engine_.volume, engineValue(wanted_.volume * 100, 0, 100), 'A');
  command(wanted_.pitch, engine_.pitch, engineValue(wanted_.pitch, 0, 99), 'P');
  command(wanted_.range, engine_.range, engineValue(wanted_.range, 0, 99), 'R');
  input_.appendMarkup(commands);
}

void CommandWriter::startRequest() {
  // The request before ends without the pause of a text's end where the text goes on in the
  // middle of a clause; after punctuation it keeps espeak-ng's pause there. It is not closed
  // (the end of a document is a pause of its own).
  prepared_.requests.push_back({input_.bytes(), std::uint32_t(input_.codePoints()),
                                float(wanted_.rate), lastSpoken_ != 0 && u_ispunct(lastSpoken_)});
  input_.appendMarkup("<speak>");
  if (sayAsOpen_) input_.appendMarkup(sayAsElement(open_.charLiteral));
  // The engine starts the request with the settings, and the rate asked for.
  engine_ = base_;
  engine_.rate = wanted_.rate;
}

void CommandWriter::appendSpoken(std::uint32_t begin, std::uint32_t end) {
  std::uint32_t at = begin;
  if (!sameProsody(wanted_, engine_) || !spokenYet_) {
    while (at < end && (isSpace(text_[at]) || u_ispunct(text_[at]))) ++at;
    input_.appendTextRun(text_.substr(begin, at - begin), begin);
    noteSpoken(begin, at);
    if (at == end) return;
    writeProsody();
  }
  input_.appendTextRun(text_.substr(at, end - at), at);
  noteSpoken(at, end);
}

void CommandWriter::noteSpoken(std::uint32_t begin, std::uint32_t end) {
  for (std::uint32_t i = end; i > begin; --i) {
    if (!isSpace(text_[i - 1])) {
      lastSpoken_ = text_[i - 1];
      return;
    }
  }
}

void CommandWriter::closeElements() {
  if (sayAsOpen_) input_.appendMarkup("</say-as>");
  sayAsOpen_ = false;
  open_.charLiteral = open_.numberLiteral = false;
}

void CommandWriter::sync() {
  if (wanted_.charLiteral == open_.charLiteral && wanted_.numberLiteral == open_.numberLiteral) {
    return;
  }
  closeElements();
  if (wanted_.charLiteral || wanted_.numberLiteral) {
    input_.appendMarkup(sayAsElement(wanted_.charLiteral));
    sayAsOpen_ = true;
  }
  open_.charLiteral = wanted_.charLiteral;
  open_.numberLiteral = wanted_.numberLiteral;
}

void CommandWriter::writeText(std::uint32_t begin, std::uint32_t end) {
  sync();
  if (emphasis_ != 0) {
    // The next word of this run gets the emphasis; without one it waits for the next run.
    const auto& words = prepared_.words;
    auto it =
        std::lower_bound(words.begin(), words.end(), begin,
                         [](const TextRange& w, std::uint32_t at) { return w.location < at; });
    if (it != words.end() && it->location < end) {
      std::uint32_t wordEnd = it->location + it->length;
      appendSpoken(begin, it->location);
      if (!sameProsody(wanted_, engine_) || !spokenYet_) writeProsody();
      input_.appendMarkup(emphasis_ > 0 ? "<emphasis>" : "<emphasis level=\"reduced\">");
      input_.appendTextRun(text_.substr(it->location, it->length), it->location);
      noteSpoken(it->location, wordEnd);
      input_.appendMarkup("</emphasis>");
      // espeak-ng's emphasis sets the volume from its own elements and, when it ends, gives back
      // the volume they hold: the volume asked for is given again before the next word.
      engine_.volume = -1;
      emphasis_ = 0;
      begin = wordEnd;
    }
  }
  appendSpoken(begin, end);
}

void CommandWriter::writePhonemes(std::uint32_t begin, std::uint32_t end) {
  sync();
  std::u16string_view run = text_.substr(begin, end - begin);
  if (trim(run).empty()) {
    input_.appendTextRun(run, begin);
    return;
  }
  if (!sameProsody(wanted_, engine_) || !spokenYet_) writeProsody();
  input_.appendMarkup("[[");
  input_.setPhonemeText(true);
  input_.appendTextRun(run, begin);
  input_.setPhonemeText(false);
  noteSpoken(begin, end);
  // Markup right after the end of phoneme input would be read as text: a space keeps it apart.
  input_.appendMarkup("]] ");
  prepared_.phonemes = true;
}

void CommandWriter::write(const std::vector<Item>& items) {
  input_.appendMarkup("<speak>");
  for (const Item& item : items) {
    switch (item.kind) {
      case Item::kText:
        writeText(item.begin, item.end);
        break;
      case Item::kPhonemes:
        writePhonemes(item.begin, item.end);
        break;
      case Item::kSync:
        input_.appendMark(prepared_.syncs[item.sync].markName);
        break;
      case Item::kSilence:
        sync();
        input_.appendMarkup("<break time=\"" +
                            std::to_string(static_cast<long>(std::lround(item.silenceMs))) +
                            "ms\"/>");
        break;
      case Item::kState:
        wanted_ = item.state;
        break;
      case Item::kEmphasis:
        emphasis_ = item.emphasis;
        break;
    }
  }
  closeElements();
  input_.appendMarkup("</speak>");
  input_.finish(u32(text_.size()), prepared_.input, prepared_.inputToOriginal);
}

bool isPhonemeText(std::u16string_view run) {
  return std::all_of(run.begin(), run.end(),
                     [](char16_t c) { return isSpace(c) || (c >= 0x20 && c < 0x7F); });
}

PreparedText prepareCommands(std::u16string_view text, const SpeechSettings& settings,
                             VisibleText* visibleOut = nullptr) {
  PreparedText prepared;
  prepared.ssml = true;
  std::vector<Item> items = CommandReader(text, settings, prepared).read();

  // Words: those of the text runs, commands standing as spaces, and those of phoneme runs.
  VisibleText visible;
  std::vector<TextRange> phonemeWords;
  std::uint32_t at = 0;
  for (Item& item : items) {
    if (item.kind == Item::kText) {
      if (item.begin != at) visible.addSeparator(at);
      visible.addRun(text.substr(item.begin, item.end - item.begin), item.begin);
      at = item.end;
    } else if (item.kind == Item::kPhonemes) {
      auto run = text.substr(item.begin, item.end - item.begin);
      if (!isPhonemeText(run)) {
        prepared.errors.push_back({item.block, u"invalid phoneme input"});
        // The run is not spoken: it stands as the silence of a space.
        item.kind = Item::kText;
        item.end = item.begin;
        continue;
      }
      text::findPhonemeWords(run, item.begin, phonemeWords);
    }
  }
  visible.findWords(prepared.words, prepared.wordLeads);
  if (!phonemeWords.empty()) {
    // Phoneme words take their own place as their lead.
    for (const TextRange& w : phonemeWords) {
      prepared.words.push_back(w);
      prepared.wordLeads.push_back(w.location);
    }
    std::vector<std::size_t> order(prepared.words.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return prepared.words[a].location < prepared.words[b].location;
    });
    std::vector<TextRange> words;
    std::vector<std::uint32_t> leads;
    for (std::size_t i : order) {
      words.push_back(prepared.words[i]);
      leads.push_back(prepared.wordLeads[i]);
    }
    prepared.words = std::move(words);
    prepared.wordLeads = std::move(leads);
  }
  std::stable_sort(prepared.errors.begin(), prepared.errors.end(),
                   [](const PreparedText::Error& a, const PreparedText::Error& b) {
                     return a.originalIndex < b.originalIndex;
                   });
  CommandWriter(text, settings, prepared).write(items);
  if (visibleOut != nullptr) *visibleOut = std::move(visible);
  return prepared;
}

PreparedText preparePlain(std::u16string_view text) {
  PreparedText prepared;
  EngineInput input(false);
  input.reserve(text.size());
  input.appendTextRun(text, 0);
  input.finish(u32(text.size()), prepared.input, prepared.inputToOriginal);
  text::findWords(text, prepared.words);
  // Kept as long as the text is spoken: a long text's words take no more room than they need.
  prepared.words.shrink_to_fit();
  return prepared;
}

}  // namespace

// Whether the text is an SSML document: after white space, an XML declaration, comments and a
// document type declaration may come before "<speak".
bool isSsmlDocument(std::u16string_view text) {
  std::size_t at = 0;
  auto skipSpace = [&] {
    while (at < text.size() && isSpace(text[at])) ++at;
  };
  auto skipPast = [&](std::u16string_view open, std::u16string_view close) {
    if (!text.substr(at).starts_with(open)) return false;
    const std::size_t end = text.find(close, at + open.size());
    if (end == std::u16string_view::npos) return false;
    at = end + close.size();
    return true;
  };
  skipSpace();
  if (skipPast(u"<?xml", u"?>")) skipSpace();
  while (skipPast(u"<!--", u"-->") || skipPast(u"<!DOCTYPE", u">")) skipSpace();
  return text.substr(at).starts_with(u"<speak");
}

PreparedText prepareText(std::u16string_view text, const SpeechSettings& settings) {
  if (isSsmlDocument(text)) return text::prepareSsml(text, settings);
  if (text.find(kDefaultBegin) != std::u16string_view::npos) return prepareCommands(text, settings);
  return preparePlain(text);
}

namespace text {

bool visibleTextOf(std::u16string_view text, VisibleText& visible) {
  if (isSsmlDocument(text)) {
    prepareSsml(text, SpeechSettings{}, &visible);
  } else if (text.find(kDefaultBegin) != std::u16string_view::npos) {
    prepareCommands(text, SpeechSettings{}, &visible);
  } else {
    return false;
  }
  return true;
}

}  // namespace text

std::uint32_t originalOffset(const PreparedText& prepared, std::uint32_t enginePosition) {
  const auto& map = prepared.inputToOriginal;
  if (map.empty()) return 0;
  std::size_t index = enginePosition == 0 ? 0 : enginePosition - 1;
  return map[std::min(index, map.size() - 1)];
}

std::vector<std::size_t> wordsDue(const PreparedText& prepared, std::uint32_t enginePosition,
                                  std::uint32_t engineLength, std::size_t& nextWord) {
  std::vector<std::size_t> due;
  const auto& words = prepared.words;
  if (nextWord >= words.size()) return due;
  std::uint32_t start = originalOffset(prepared, enginePosition);
  // A split or repeated event starts inside the word answered last: it answers nothing.
  if (nextWord > 0) {
    const TextRange& last = words[nextWord - 1];
    if (start >= last.location && start < last.location + last.length) return due;
  }
  std::uint64_t endPosition =
      std::uint64_t(enginePosition == 0 ? 1 : enginePosition) + engineLength;
  std::uint32_t end = originalOffset(
      prepared, static_cast<std::uint32_t>(std::min<std::uint64_t>(endPosition, UINT32_MAX)));
  end = std::max(end, start + 1);
  // An event in the white space and tags before the next word is that word's (see wordLeads).
  if (nextWord < prepared.wordLeads.size() && start >= prepared.wordLeads[nextWord]) {
    end = std::max(end, words[nextWord].location + 1);
  }
  while (nextWord < words.size() && words[nextWord].location < end) due.push_back(nextWord++);
  return due;
}

std::vector<std::size_t> wordsBefore(const PreparedText& prepared, std::uint32_t syncIndex,
                                     std::size_t& nextWord) {
  std::vector<std::size_t> due;
  const auto& words = prepared.words;
  while (nextWord < words.size() && words[nextWord].location < syncIndex) due.push_back(nextWord++);
  return due;
}

}  // namespace zqv::engine

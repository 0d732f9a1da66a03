// SSML input: the document is given to the engine as it is, with its marks rewritten to names of
// the preparation's own and the numbers of its prosody and breaks kept to what the engine takes
// (see the comment at the top of PreparedText.cpp).
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/text/EngineInput.h"

namespace zqv::engine::text {
namespace {

std::uint32_t u32(std::size_t n) { return static_cast<std::uint32_t>(n); }

// These are the four characters XML counts as white space; other Unicode spaces do not separate
// attributes here.
bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// The code point an entity at `at` ("&...;") stands for, and its length in units.
std::optional<std::pair<char32_t, std::size_t>> readEntity(std::u16string_view text,
                                                           std::size_t at) {
  std::size_t semicolon = text.find(u';', at);
  // The limit keeps a stray "&" from pairing with a semicolon far along in the text. "&#x10FFFF;"
  // has its semicolon at distance 9, so it fits, with room for a few leading zeros.
  if (semicolon == std::u16string_view::npos || semicolon - at > 12) return std::nullopt;
  std::u16string_view name = text.substr(at + 1, semicolon - at - 1);
  std::size_t length = semicolon - at + 1;
  static const std::pair<std::u16string_view, char32_t> kNamed[] = {
      {u"amp", U'&'}, {u"lt", U'<'}, {u"gt", U'>'}, {u"quot", U'"'}, {u"apos", U'\''}};
  for (const auto& [n, c] : kNamed) {
    if (name == n) return std::make_pair(c, length);
  }
  // At least "#" and one more unit are needed, because name[1] is read next.
  if (name.size() < 2 || name[0] != u'#') return std::nullopt;
  bool hex = name[1] == u'x' || name[1] == u'X';
  std::u16string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  char32_t value = 0;
  for (char16_t d : digits) {
    int v = -1;
    if (d >= u'0' && d <= u'9') v = d - u'0';
    if (hex && d >= u'a' && d <= u'f') v = d - u'a' + 10;
    if (hex && d >= u'A' && d <= u'F') v = d - u'A' + 10;
    if (v < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(v);
    // Testing after each digit also keeps the arithmetic in range: value is at most 0x10FFFF
    // before the next multiplication, and 16 times that plus 15 fits in 32 bits.
    if (value > 0x10FFFF) return std::nullopt;
  }
  // Zero and surrogate numbers are refused, so callers can cast a result below 0x10000 to one
  // UTF-16 unit without making half a pair.
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::make_pair(value, length);
}

// Where the tag that begins at `at` ends (one past its ">"), quotes respected; npos if never.
std::size_t tagEnd(std::u16string_view text, std::size_t at) {
  // A comment ends at "-->", so quotes and a lone ">" inside it are passed over. The search starts
  // after the first four units, so the dashes of "<!--" cannot be part of the end.
  if (text.substr(at).starts_with(u"<!--")) {
    std::size_t end = text.find(u"-->", at + 4);
    return end == std::u16string_view::npos ? end : end + 3;
  }
  char16_t quote = 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    char16_t c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == u'"' || c == u'\'') {
      quote = c;
    } else if (c == u'>') {
      return i + 1;
    }
  }
  return std::u16string_view::npos;
}

bool isElement(std::u16string_view tag, std::u16string_view name) {
  // The name includes the "<". The unit after it has to end the element name, so "<mark/>" matches
  // "<mark" while "<marker>" does not.
  if (!tag.starts_with(name)) return false;
  if (tag.size() == name.size()) return true;
  char16_t next = tag[name.size()];
  return isSpace(next) || next == u'/' || next == u'>';
}

// The value of attribute `wanted` of a tag, entities decoded.
std::optional<std::u16string> attributeValue(std::u16string_view tag, std::u16string_view wanted) {
  std::size_t i = 1;  // past the element's name
  while (i < tag.size() && !isSpace(tag[i]) && tag[i] != u'/' && tag[i] != u'>') ++i;
  while (i < tag.size()) {
    while (i < tag.size() && isSpace(tag[i])) ++i;
    std::size_t nameBegin = i;
    while (i < tag.size() && !isSpace(tag[i]) && tag[i] != u'=' && tag[i] != u'/' &&
           tag[i] != u'>') {
      ++i;
    }
    std::u16string_view attribute = tag.substr(nameBegin, i - nameBegin);
    while (i < tag.size() && isSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != u'=') {
      if (attribute.empty()) ++i;
      continue;
    }
    ++i;
    while (i < tag.size() && isSpace(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != u'"' && tag[i] != u'\'')) return std::nullopt;
    char16_t quote = tag[i++];
    std::size_t close = tag.find(quote, i);
    if (close == std::u16string_view::npos) return std::nullopt;
    std::u16string_view raw = tag.substr(i, close - i);
    i = close + 1;
    if (attribute != wanted) continue;
    std::u16string value;
    for (std::size_t k = 0; k < raw.size();) {
      if (raw[k] == u'&') {
        if (auto entity = readEntity(raw, k)) {
          char32_t c = entity->first;
          if (c >= 0x10000) {
            value.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            value.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
          } else {
            value.push_back(static_cast<char16_t>(c));
          }
          k += entity->second;
          continue;
        }
      }
      value.push_back(raw[k++]);
    }
    return value;
  }
  return std::nullopt;
}

// The limits of a value of an attribute, by the unit written after its number: without a sign,
// from `low` to `high`; a change (with a sign) by at most `minus` down and `plus` up.
struct Limits {
  std::u16string_view unit;  // "" for a number alone
  double low = 0;
  double high = 0;
  double minus = 0;
  double plus = 0;
};

struct AttributeLimits {
  std::u16string_view element;  // "<prosody"
  std::u16string_view attribute;
  std::span<const Limits> limits;
};

// What the engine takes: rates of 80 to 2000 words per minute, as a percentage of the rate or a
// multiple of it; volume up to twice the normal; pitch and range on the engine's scale of 0 to
// 100, or changes that stay near it; pauses up to a minute, as the silence command takes.
constexpr Limits kRate[] = {{u"%", 0, 2500, 100, 2400}, {u"", 0, 25, 1, 24}};
constexpr Limits kVolume[] = {
    {u"%", 0, 200, 100, 100}, {u"dB", 0, 12, 100, 12}, {u"", 0, 200, 200, 200}};
constexpr Limits kPitch[] = {{u"%", 0, 200, 100, 100},
                             {u"Hz", 0, 100, 100, 100},
                             {u"st", 0, 24, 24, 24},
                             {u"", 0, 100, 100, 100}};
constexpr Limits kTime[] = {{u"ms", 0, 60000, 0, 0}, {u"s", 0, 60, 0, 0}, {u"", 0, 60000, 0, 0}};
constexpr AttributeLimits kLimits[] = {
    {u"<prosody", u"rate", kRate},   {u"<prosody", u"volume", kVolume},
    {u"<prosody", u"pitch", kPitch}, {u"<prosody", u"range", kPitch},
    {u"<break", u"time", kTime},
};

// A value "[+|-]digits[.digits]unit" kept within `limits`: the tag's text as it is when it is
// within them, or else with the number replaced by the limit it passes. A number of more digits
// than the engine reads (it reads a tag of a few hundred characters) is written in a few.
void limitValue(std::u16string& tag, std::size_t begin, std::size_t end,
                std::span<const Limits> limits) {
  std::size_t at = begin;
  while (at < end && isSpace(tag[at])) ++at;
  int sign = 0;
  if (at < end && (tag[at] == u'+' || tag[at] == u'-')) sign = tag[at++] == u'+' ? 1 : -1;
  const std::size_t numberBegin = at;
  std::string digits;
  while (at < end && ((tag[at] >= u'0' && tag[at] <= u'9') || tag[at] == u'.')) {
    digits.push_back(static_cast<char>(tag[at++]));
  }
  const std::size_t numberEnd = at;
  if (digits.empty()) return;  // a word such as "fast": the engine knows its own values
  std::u16string_view unit(tag.data() + numberEnd, end - numberEnd);
  while (!unit.empty() && isSpace(unit.back())) unit.remove_suffix(1);
  for (const Limits& l : limits) {
    if (unit != l.unit) continue;
    double value = 0;
    auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
      value = HUGE_VAL;
    } else if (result.ec != std::errc()) {
      return;
    }
    const double low = sign != 0 ? 0 : l.low;
    const double high = sign < 0 ? l.minus : sign > 0 ? l.plus : l.high;
    constexpr std::size_t kLongNumber = 16;
    if (value >= low && value <= high && digits.size() <= kLongNumber) return;
    char buffer[32];
    const double limited = std::clamp(value, low, high);
    auto written =
        std::to_chars(buffer, buffer + sizeof buffer, limited, std::chars_format::fixed, 3);
    std::string number(buffer, written.ptr);
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
    tag.replace(numberBegin, numberEnd - numberBegin, std::u16string(number.begin(), number.end()));
    return;
  }
}

// The tag with the values of its attributes kept within what the engine takes (kLimits).
std::u16string limitValues(std::u16string_view text) {
  std::u16string tag(text);
  for (const AttributeLimits& a : kLimits) {
    if (!isElement(tag, a.element)) continue;
    // Each attribute: white space, its name, "=", a quoted value.
    for (std::size_t i = a.element.size(); i < tag.size();) {
      std::size_t name = tag.find(a.attribute, i);
      if (name == std::u16string::npos) break;
      std::size_t at = name + a.attribute.size();
      i = at;
      if (!isSpace(tag[name - 1])) continue;
      while (at < tag.size() && isSpace(tag[at])) ++at;
      if (at >= tag.size() || tag[at] != u'=') continue;
      ++at;
      while (at < tag.size() && isSpace(tag[at])) ++at;
      if (at >= tag.size() || (tag[at] != u'"' && tag[at] != u'\'')) continue;
      const std::size_t close = tag.find(tag[at], at + 1);
      if (close == std::u16string::npos) break;
      limitValue(tag, at + 1, close, a.limits);
      i = tag.find(tag[at], at + 1) + 1;
    }
  }
  return tag;
}

std::optional<std::u16string> markName(std::u16string_view tag) {
  return attributeValue(tag, u"name");
}

std::string utf8Of(std::u16string_view markup) {
  std::string bytes;
  for (std::size_t i = 0; i < markup.size();) {
    CodePoint cp = readCodePoint(markup, i);
    char32_t c = cp.value;
    if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      bytes.push_back(static_cast<char>(0xC0 | (c >> 6)));
      bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      bytes.push_back(static_cast<char>(0xE0 | (c >> 12)));
      bytes.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      bytes.push_back(static_cast<char>(0xF0 | (c >> 18)));
      bytes.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    i += cp.units;
  }
  return bytes;
}

// The name of the element that a start or end tag opens or closes ("voice").
std::string_view elementName(std::string_view tag) {
  std::size_t at = tag.size() > 1 && tag[1] == '/' ? 2 : 1;
  std::size_t end = at;
  while (end < tag.size() && tag[end] != ' ' && tag[end] != '\t' && tag[end] != '\n' &&
         tag[end] != '\r' && tag[end] != '/' && tag[end] != '>') {
    ++end;
  }
  return tag.substr(at, end - at);
}

// The rate in words per minute that a prosody element's rate attribute asks for inside an element
// at `around`: a percentage or a multiple of it (with a sign, a change by one), or one of the
// named rates; without the attribute, or with a value that is none of these, `around`.
double prosodyRate(const std::optional<std::u16string>& value, double around) {
  if (!value || value->empty()) return around;
  static const std::pair<std::u16string_view, double> kNamed[] = {
      {u"x-slow", 0.5},  {u"slow", 0.75}, {u"medium", 1.0},
      {u"default", 1.0}, {u"fast", 1.5},  {u"x-fast", 2.0}};
  for (const auto& [name, factor] : kNamed) {
    if (*value == name) return std::clamp(around * factor, kMinimumRate, kMaximumRate);
  }
  std::size_t at = 0;
  int sign = 0;
  if ((*value)[0] == u'+' || (*value)[0] == u'-') sign = (*value)[at++] == u'+' ? 1 : -1;
  std::string digits;
  while (at < value->size() &&
         (((*value)[at] >= u'0' && (*value)[at] <= u'9') || (*value)[at] == u'.')) {
    digits.push_back(static_cast<char>((*value)[at++]));
  }
  double number = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc())
    return around;
  const std::u16string_view unit = std::u16string_view(*value).substr(at);
  if (!unit.empty() && unit != u"%") return around;
  if (!unit.empty()) number /= 100;
  const double factor = sign == 0 ? number : 1 + sign * number;
  return std::clamp(around * factor, kMinimumRate, kMaximumRate);
}

// A prosody start tag (UTF-8) without its rate attribute.
std::string withoutRate(std::string tag) {
  for (std::size_t i = 0; (i = tag.find("rate", i)) != std::string::npos; i += 4) {
    if (i == 0 || !isSpace(char16_t(tag[i - 1]))) continue;
    std::size_t at = i + 4;
    while (at < tag.size() && isSpace(char16_t(tag[at]))) ++at;
    if (at >= tag.size() || tag[at] != '=') continue;
    ++at;
    while (at < tag.size() && isSpace(char16_t(tag[at]))) ++at;
    if (at >= tag.size() || (tag[at] != '"' && tag[at] != '\'')) continue;
    const std::size_t close = tag.find(tag[at], at + 1);
    if (close == std::string::npos) break;
    tag.erase(i - 1, close + 1 - (i - 1));
    break;
  }
  return tag;
}

// The elements open in the engine input, as their tags were appended, and the voice elements.
class OpenElements {
 public:
  OpenElements(PreparedText& prepared, double rate)
      : voices_(prepared.voiceElements), tags_(prepared.startTags), base_{rate, rate} {}

  // The rate the document asks for here, and the rate the engine takes it to be in the request
  // it is in (they differ only after a request of its own began inside a prosody element whose
  // rate is now closed, see reopen).
  double rate() const { return open_.empty() ? base_.rate : open_.back().rate.rate; }
  double engineRate() const { return open_.empty() ? base_.engine : open_.back().rate.engine; }
  // The rate outside every element: the rate setting's.
  double outsideRate() const { return base_.rate; }

  // The markup that a request starting here at `rate` begins with: the start tags of the
  // elements open, prosody elements without their rates, as the request starts at its rate. From
  // here the engine takes every element open to be at that rate.
  std::string reopen(double rate) {
    std::string markup;
    for (Open& element : open_) {
      // A part of the document cut out later inside the request begins with the tag as the
      // request has it: it is kept again where that differs.
      if (elementName(element.tag) == "prosody") {
        std::string tag = withoutRate(element.tag);
        if (tag != element.tag) element.kept = SIZE_MAX;
        element.tag = std::move(tag);
      }
      markup += element.tag;
      element.rate.engine = rate;
    }
    base_.engine = rate;
    return markup;
  }

  // `tag` (`utf16` as the document has it) was appended, from `byteBegin` and `cpBegin` of the
  // input to `byteEnd` and `cpEnd`.
  // A prosody start tag appended without its rate at the start of a request (see reopen) gives
  // that rate as `startRate`.
  void appended(std::string_view tag, std::u16string_view utf16, std::size_t byteBegin,
                std::uint32_t cpBegin, std::size_t byteEnd, std::uint32_t cpEnd,
                double startRate = 0) {
    if (tag.size() < 2 || tag[1] == '!' || tag[1] == '?' || tag.ends_with("/>")) return;
    const std::string_view name = elementName(tag);
    if (tag[1] != '/') {
      std::size_t voice = SIZE_MAX;
      if (name == "voice") {
        keepOpenTags();
        PreparedText::VoiceElement element;
        if (auto value = attributeValue(utf16, u"name")) element.name = utf8Of(*value);
        element.tagByteBegin = byteBegin;
        element.tagCpBegin = cpBegin;
        element.tagByteEnd = byteEnd;
        element.tagCpEnd = cpEnd;
        element.context = context();
        voice = voices_.size();
        voices_.push_back(std::move(element));
        unclosed_.push_back(voice);
      }
      Rate rate = open_.empty() ? base_ : open_.back().rate;
      if (name == "prosody") {
        const std::optional<std::u16string> value = attributeValue(utf16, u"rate");
        rate = startRate > 0 ? Rate{startRate, startRate}
                             : Rate{prosodyRate(value, rate.rate), prosodyRate(value, rate.engine)};
      }
      open_.push_back({std::string(tag), voice, SIZE_MAX, rate});
      return;
    }
    // An end tag closes the innermost element of its name that is open.
    for (std::size_t k = open_.size(); k-- > 0;) {
      if (elementName(open_[k].tag) != name) continue;
      const std::size_t voice = open_[k].voiceElement;
      open_.erase(open_.begin() + std::ptrdiff_t(k));
      if (voice != SIZE_MAX) close(voice, byteBegin, cpBegin, byteEnd, cpEnd);
      break;
    }
  }

  // The input ends at `bytes` and `cps`: the voice elements still open end there.
  void finish(std::size_t bytes, std::uint32_t cps) {
    while (!unclosed_.empty()) close(unclosed_.back(), bytes, cps, bytes, cps);
  }

 private:
  void close(std::size_t voice, std::size_t byteBegin, std::uint32_t cpBegin, std::size_t byteEnd,
             std::uint32_t cpEnd) {
    PreparedText::VoiceElement& element = voices_[voice];
    element.endByteBegin = byteBegin;
    element.endCpBegin = cpBegin;
    element.endByteEnd = byteEnd;
    element.endCpEnd = cpEnd;
    std::erase_if(open_, [&](const Open& t) { return t.voiceElement == voice; });
    keepOpenTags();
    element.endContext = context();
    std::erase(unclosed_, voice);
  }

  // The outermost elements open now are kept among the start tags, each once.
  void keepOpenTags() {
    for (std::size_t k = 0; k < open_.size() && k < PreparedText::kMaxContextTags; ++k) {
      if (open_[k].kept != SIZE_MAX) continue;
      open_[k].kept = tags_.size();
      tags_.push_back({open_[k].tag, open_[k].voiceElement});
    }
  }
  std::vector<std::uint32_t> context() const {
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < open_.size() && k < PreparedText::kMaxContextTags; ++k) {
      out.push_back(u32(open_[k].kept));
    }
    return out;
  }

  struct Rate {
    double rate = 0;    // asked for
    double engine = 0;  // as the engine takes it
  };
  struct Open {
    std::string tag;
    std::size_t voiceElement = SIZE_MAX;
    std::size_t kept = SIZE_MAX;  // its index among the start tags kept
    Rate rate;                    // inside it
  };
  std::vector<PreparedText::VoiceElement>& voices_;
  std::vector<PreparedText::StartTag>& tags_;
  std::vector<Open> open_;
  std::vector<std::size_t> unclosed_;
  Rate base_;  // outside every element
};

// Appends a tag, and tells `open` of it.
void appendUtf16AsMarkup(EngineInput& input, std::u16string_view markup, OpenElements& open) {
  const std::size_t byteBegin = input.bytes();
  const auto cpBegin = u32(input.codePoints());
  const std::string bytes = utf8Of(markup);
  input.appendMarkup(bytes);
  open.appended(bytes, markup, byteBegin, cpBegin, input.bytes(), u32(input.codePoints()));
}

// The ends of prosody and emphasis elements. espeak-ng gives the values they go back to as
// commands that apply to the next word of their clause, or to its last word when none follows
// (so "<prosody rate="50%">one two three.</prosody>" spoke "three" at the normal rate). Each such
// end is written right before the next spoken character, after the white space, punctuation
// and tags (other than prosody, emphasis and breaks) between; the ends after the last one are left
// out, as nothing is spoken after them.
//
// Before a spoken character it also starts a request of its own where the rate changes to or
// from one of kSpedUpRate or more after the first word (or where the engine would take another
// rate than the one asked for), as the text preparation does for rate commands.
class Closings {
 public:
  Closings(EngineInput& input, OpenElements& open, PreparedText& prepared)
      : input_(input), open_(open), prepared_(prepared) {}

  // Appends a tag, or holds it back when it is such an end.
  void tag(const std::u16string& tag) {
    if (isElement(tag, u"</prosody") || isElement(tag, u"</emphasis")) {
      held_.push_back(tag);
      return;
    }
    if (isElement(tag, u"</speak")) {
      held_.clear();
    } else if (isElement(tag, u"<prosody") && !tag.ends_with(u"/>")) {
      startProsody(tag);
      return;
    } else if (isElement(tag, u"<emphasis") || isElement(tag, u"<break") ||
               isElement(tag, u"<audio")) {
      flush();
    }
    appendUtf16AsMarkup(input_, tag, open_);
  }
  // Before a code point of text: a spoken one gets the ends held back first, or starts a
  // request of its own at the rate they go back to.
  void beforeText(char32_t c) {
    const bool space = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r';
    if (space) return;
    if (u_ispunct(UChar32(c))) {
      lastSpoken_ = c;
      return;
    }
    if (!held_.empty()) {
      close();
      if (startsRequest(open_.rate(), open_.engineRate())) {
        startRequest(open_.rate());
      } else {
        writeClosed();
      }
    }
    if (!spokenYet_ && open_.rate() != open_.outsideRate() &&
        (open_.rate() >= kSpedUpRate || open_.outsideRate() >= kSpedUpRate)) {
      startRequest(open_.rate());
    }
    spokenYet_ = true;
    spokenRate_ = open_.rate();
    lastSpoken_ = c;
  }

 private:
  void flush() {
    close();
    writeClosed();
  }
  // The ends held back close their elements; their tags are not written yet.
  void close() {
    for (const std::u16string& tag : held_) {
      const std::string bytes = utf8Of(tag);
      const auto cp = std::uint32_t(input_.codePoints());
      open_.appended(bytes, tag, input_.bytes(), cp, input_.bytes(), cp);
      closed_ += bytes;
    }
    held_.clear();
  }
  void writeClosed() {
    input_.appendMarkup(closed_);
    closed_.clear();
  }

  // Whether text at `rate`, which the engine would take to be at `engineRate`, begins a request
  // of its own.
  bool startsRequest(double rate, double engineRate) const {
    if (!spokenYet_) return false;
    return rate != engineRate ||
           (rate != spokenRate_ && (rate >= kSpedUpRate || spokenRate_ >= kSpedUpRate));
  }

  // A prosody element starts where it stands: when its rate begins a request, the request
  // begins with it (the ends before it left out, as the request opens what is still open), at
  // its rate and without it.
  void startProsody(const std::u16string& tag) {
    close();
    const std::optional<std::u16string> value = attributeValue(tag, u"rate");
    const double rate = prosodyRate(value, open_.rate());
    if (!startsRequest(rate, prosodyRate(value, open_.engineRate()))) {
      writeClosed();
      appendUtf16AsMarkup(input_, tag, open_);
      return;
    }
    startRequest(rate);
    const std::size_t byteBegin = input_.bytes();
    const auto cpBegin = u32(input_.codePoints());
    const std::string bytes = withoutRate(utf8Of(tag));
    input_.appendMarkup(bytes);
    open_.appended(bytes, tag, byteBegin, cpBegin, input_.bytes(), u32(input_.codePoints()), rate);
  }

  // Ends the request here and starts the next one at `rate`. The request before ends without
  // the pause of a text's end where the text goes on in the middle of a clause; after
  // punctuation it keeps espeak-ng's pause there. It is not closed (the end of a document is a
  // pause of its own), and the ends closed before it are not written: they would change its
  // last word.
  void startRequest(double rate) {
    closed_.clear();
    prepared_.requests.push_back({input_.bytes(), std::uint32_t(input_.codePoints()), float(rate),
                                  lastSpoken_ != 0 && u_ispunct(UChar32(lastSpoken_))});
    input_.appendMarkup(open_.reopen(rate));
    spokenRate_ = rate;
  }

  EngineInput& input_;
  OpenElements& open_;
  PreparedText& prepared_;
  std::vector<std::u16string> held_;
  std::string closed_;  // the ends that closed their elements, not written yet
  bool spokenYet_ = false;
  double spokenRate_ = 0;    // the rate of the last spoken character
  char32_t lastSpoken_ = 0;  // the last character of text that is not white space
};

}  // namespace

PreparedText prepareSsml(std::u16string_view text, const SpeechSettings& settings,
                         VisibleText* visibleOut) {
  PreparedText prepared;
  prepared.ssml = true;
  EngineInput input(true);
  VisibleText visible;
  OpenElements open(prepared, settings.rateWordsPerMinute);
  Closings closings(input, open, prepared);
  for (std::size_t i = 0; i < text.size();) {
    char16_t c = text[i];
    if (c == u'<') {
      std::size_t end = tagEnd(text, i);
      if (end == std::u16string_view::npos) {
        // The rest of the text is an unfinished tag: it is not spoken.
        prepared.errors.push_back({u32(i), u"unclosed tag"});
        break;
      }
      std::u16string_view tag = text.substr(i, end - i);
      if (isElement(tag, u"<mark")) {
        if (auto name = markName(tag)) {
          std::size_t index = prepared.syncs.size();
          prepared.syncs.push_back({"m" + std::to_string(index), std::move(*name), u32(i)});
          input.appendMark(prepared.syncs.back().markName);
        } else {
          prepared.errors.push_back({u32(i), u"mark without name"});
        }
      } else if (!isElement(tag, u"</mark")) {
        closings.tag(limitValues(tag));
      }
      visible.addSeparator(u32(i));
      i = end;
      continue;
    }
    if (c == u'&') {
      if (auto entity = readEntity(text, i)) {
        char32_t decoded = entity->first;
        closings.beforeText(decoded);
        for (std::size_t k = 0; k < entity->second; ++k)
          input.appendSource(text[i + k], u32(i + k));
        auto endOffset = u32(i + entity->second);
        if (decoded >= 0x10000) {
          visible.add(static_cast<char16_t>(0xD800 + ((decoded - 0x10000) >> 10)), u32(i),
                      endOffset);
          visible.add(static_cast<char16_t>(0xDC00 + ((decoded - 0x10000) & 0x3FF)), u32(i),
                      endOffset);
        } else {
          visible.add(static_cast<char16_t>(decoded), u32(i), endOffset);
        }
        i += entity->second;
        continue;
      }
      // A stray "&" is text.
      closings.beforeText(U'&');
      input.appendText(U'&', u32(i));
      visible.add(u'&', u32(i), u32(i + 1));
      ++i;
      continue;
    }
    CodePoint cp = readCodePoint(text, i);
    closings.beforeText(cp.value);
    // A ">" outside a tag is text as well.
    if (cp.value == U'>') {
      input.appendText(U'>', u32(i));
    } else {
      input.appendSource(cp.value, u32(i));
    }
    visible.addRun(text.substr(i, cp.units), u32(i));
    i += cp.units;
  }
  open.finish(input.bytes(), u32(input.codePoints()));
  input.finish(u32(text.size()), prepared.input, prepared.inputToOriginal);
  visible.findWords(prepared.words, prepared.wordLeads);
  if (visibleOut != nullptr) *visibleOut = std::move(visible);
  return prepared;
}

}  // namespace zqv::engine::text

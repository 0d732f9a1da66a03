/*
 * Reads UTF-8 one character at a time to check it, measure it, escape it for JSON and map UTF-16
 * positions back to bytes. The walks share nextChar, so they agree on where a character ends and
 * on what counts as invalid; conversion, word counting and caseless comparison go through ICU
 * strings instead. Byte indexes are 32-bit, as ICU takes them, so a text must be shorter than 2
 * GiB. Utf16Positions scans its text once when built, and its lookups then start from the
 * checkpoints that scan left.
 */
#include "Text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace zqvsay {

namespace {

// Decodes the character at byte `i` and moves `i` past it. A byte that does not begin a valid
// sequence gives a negative value and moves `i` past the bytes that ICU consumed for it.
UChar32 nextChar(std::string_view text, std::int32_t& i) {
  UChar32 c;
  // The macro moves `i` itself and needs it to be below the size, which the callers see to.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i,
          static_cast<std::int32_t>(text.size()), c);
  return c;
}

}  // namespace

std::size_t firstInvalidUtf8(std::string_view text) {
  std::int32_t i = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  while (i < size) {
    const std::int32_t start = i;
    if (nextChar(text, i) < 0) return static_cast<std::size_t>(start);
  }
  return std::string_view::npos;
}

std::string textFault(std::string_view text, std::size_t offset) {
  std::int32_t i = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  while (i < size) {
    const std::int32_t start = i;
    const UChar32 c = nextChar(text, i);
    // Zero is a NUL and a negative value an invalid sequence; both are faults. With an offset of
    // 10, a NUL at index 1 is reported as byte 11.
    if (c > 0) continue;
    const std::string byte = "byte " + std::to_string(offset + static_cast<std::size_t>(start));
    return c < 0 ? "the text is not UTF-8: " + byte + " begins no character"
                 : "the text is not plain text: " + byte + " is a NUL";
  }
  return {};
}

std::u16string toUtf16(std::string_view text) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Copied out with its length, because the buffer goes away with the ICU string and the text may
  // hold a NUL.
  return std::u16string(unicode.getBuffer(), static_cast<std::size_t>(unicode.length()));
}

namespace {

// The UTF-16 units of the character at byte `i`, moving `i` past it. An invalid byte becomes
// U+FFFD, one unit, as a converter that replaces it would count.
int unitsOfNext(std::string_view text, std::int32_t& i) {
  const UChar32 c = nextChar(text, i);
  // Characters above U+FFFF take a surrogate pair, two units; the others take one.
  return c < 0 ? 1 : U16_LENGTH(c);
}

}  // namespace

Utf16Positions::Utf16Positions(std::string text) : text_(std::move(text)) {
  std::int32_t i = 0;
  const auto size = static_cast<std::int32_t>(text_.size());
  std::size_t unit = 0;
  while (i < size) {
    const std::int32_t start = i;
    const int units = unitsOfNext(text_, i);
    // The checkpoints that fall in this character.
    while (checkpoints_.size() * kStep < unit + static_cast<std::size_t>(units)) {
      // A pair on units 63 and 64 holds unit 64 but begins at 63, so its checkpoint stores 63.
      // That is why the unit is kept and not worked out from the index.
      checkpoints_.emplace_back(static_cast<std::uint32_t>(start),
                                static_cast<std::uint32_t>(unit));
    }
    unit += static_cast<std::size_t>(units);
  }
  length_ = unit;
}

// Needs `unit` below length_, or there may be no checkpoint to index. Unit 130 starts from
// checkpoint 2, at unit 128 or 127, and reads on from there, so the work stays within about one
// step however long the text is.
Utf16Positions::Character Utf16Positions::characterAt(std::size_t unit) const {
  const auto& [byte, first] = checkpoints_[unit / kStep];
  Character c{byte, byte, first, 0};
  const auto size = static_cast<std::int32_t>(text_.size());
  for (;;) {
    auto i = static_cast<std::int32_t>(c.byte);
    c.units = static_cast<std::size_t>(unitsOfNext(text_, i));
    c.next = std::min(static_cast<std::size_t>(i), static_cast<std::size_t>(size));
    // c.unit never passes `unit`, so the first character that ends beyond it is the one that holds
    // it.
    if (unit < c.unit + c.units) return c;
    c.byte = c.next;
    c.unit += c.units;
  }
}

std::size_t Utf16Positions::byteOffsetFloor(std::size_t unit) const {
  // This also keeps an empty text, which has no checkpoints, away from characterAt.
  if (unit >= length_) return text_.size();
  return characterAt(unit).byte;
}

// For an emoji on units 5 and 6, position 5 gives its own first byte and position 6 the byte after
// it, where byteOffsetFloor gives the first byte for both.
std::size_t Utf16Positions::byteOffsetCeil(std::size_t unit) const {
  if (unit >= length_) return text_.size();
  const Character c = characterAt(unit);
  // Inside a character: the start of the next one.
  return c.unit == unit ? c.byte : c.next;
}

// The start rounds down and the end up, so a range that cuts a surrogate pair gives the whole
// character and the result is never split inside one.
std::string_view Utf16Positions::slice(std::size_t position, std::size_t length) const {
  const std::size_t size = length_;
  if (position >= size) return {};
  // Compared by subtraction, because position + length could overflow for a very large length.
  const std::size_t end = length >= size - position ? size : position + length;
  const std::size_t from = byteOffsetFloor(position);
  const std::size_t to = byteOffsetCeil(end);
  if (to <= from) return {};
  return std::string_view(text_).substr(from, to - from);
}

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  appendJsonEscaped(&out, text);
  return out;
}

void appendJsonEscaped(std::string* to, std::string_view text) {
  std::string& out = *to;
  std::int32_t i = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  while (i < size) {
    const std::int32_t start = i;
    const UChar32 c = nextChar(text, i);
    if (c < 0) {
      // One escape stands for all the bytes that nextChar consumed as one invalid sequence.
      out += "\\ufffd";
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // DEL is escaped as well, though JSON does not ask for it.
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else if (c == 0x2028 || c == 0x2029) {
          // Valid JSON, but some JavaScript readers take these for line ends.
          out += c == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
          // The original bytes are copied as they stand, without encoding the character anew.
          out.append(text.data() + start, static_cast<std::size_t>(i - start));
        }
    }
  }
}

// Adds up columns by character: "e" with a combining accent takes 1, two kanji take 4. An invalid
// sequence counts as one column.
std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  std::int32_t i = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  while (i < size) {
    const UChar32 c = nextChar(text, i);
    if (c < 0) {
      ++width;
      continue;
    }
    const auto category = u_charType(c);
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
        category == U_FORMAT_CHAR || c == 0x200B) {
      continue;
    }
    const auto eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    width += (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) ? 2 : 1;
  }
  return width;
}

std::size_t countWords(std::string_view text, bool commands) {
  // Embedded commands become spaces, so that their words are not counted.
  std::string plain(text);
  // Blanking keeps the length, so the positions found stay right: "say [[rate 200]] now" counts 2
  // words. A command that is never closed blanks the rest of the text.
  for (std::size_t open = commands ? plain.find("[[") : std::string::npos;
       open != std::string::npos; open = plain.find("[[", open)) {
    const std::size_t close = plain.find("]]", open + 2);
    const std::size_t end = close == std::string::npos ? plain.size() : close + 2;
    for (std::size_t k = open; k < end; ++k) plain[k] = ' ';
    open = end;
  }
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(plain);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  // Without a break iterator the count is 0, the same answer as for a text with no words.
  if (U_FAILURE(status) || !words) return 0;
  words->setText(unicode);
  std::size_t count = 0;
  std::int32_t start = words->first();
  // `start` trails `end` by one boundary, and the rule status describes the segment that has just
  // ended at `end`.
  for (std::int32_t end = words->next(); end != icu::BreakIterator::DONE;
       start = end, end = words->next()) {
    // Segments that are spaces or punctuation have the status UBRK_WORD_NONE. Emoji and other
    // symbols count as words, since the synthesizer speaks each of them as one.
    if (words->getRuleStatus() != UBRK_WORD_NONE ||
        u_charType(unicode.char32At(start)) == U_OTHER_SYMBOL) {
      ++count;
    }
  }
  return count;
}

// Folding may change the length, so whole strings are compared: "STRASSE" equals "straße". Nothing
// is normalized, so a precomposed accent differs from a combining one.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  icu::UnicodeString ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), a.size()));
  icu::UnicodeString ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), b.size()));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace zqvsay

// Text helpers for zqv-say: UTF-8 validation, UTF-16 positions, JSON escaping, display width
// and word counting. Every text that zqv-say handles is UTF-8; the synthesizer's events count
// positions in UTF-16 units of the spoken text, so this file maps between the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zqvsay {

// The byte offset of the first byte that does not begin a valid UTF-8 sequence, or npos when
// the whole text is valid UTF-8.
std::size_t firstInvalidUtf8(std::string_view text);

// Why `text` cannot be spoken, as a message naming the byte of the input at fault; empty when
// it can. A byte that begins no UTF-8 character is refused, and so is a NUL byte, which is not
// text: handed on, it would end the text where it stands. `offset` is where the text begins in
// its input.
std::string textFault(std::string_view text, std::size_t offset = 0);

// A UTF-8 text that answers where its UTF-16 units begin, so that a UTF-16 range (as the word
// events give it) can be cut out of the UTF-8 text. It keeps where every 64th unit is and reads
// the characters from there: an eighth of a byte a unit, so that a long text costs little more
// than itself.
class Utf16Positions {
 public:
  Utf16Positions() = default;
  explicit Utf16Positions(std::string text);

  const std::string& text() const { return text_; }
  // How many UTF-16 units the text has.
  std::size_t length() const { return length_; }
  // The byte offset of UTF-16 position `unit`, rounded down to the start of its character.
  // Positions at or past the end give the text's byte length.
  std::size_t byteOffsetFloor(std::size_t unit) const;
  // As byteOffsetFloor, but a position inside a surrogate pair rounds up to the next character.
  std::size_t byteOffsetCeil(std::size_t unit) const;
  // The text that the UTF-16 range marks, clamped to the text; valid while the text is.
  std::string_view slice(std::size_t position, std::size_t length) const;

 private:
  static constexpr std::size_t kStep = 64;
  // A character: the bytes [byte, next) hold UTF-16 units [unit, unit + units).
  struct Character {
    std::size_t byte = 0;
    std::size_t next = 0;
    std::size_t unit = 0;
    std::size_t units = 0;
  };
  // The character holding unit `unit` (< length()).
  Character characterAt(std::size_t unit) const;

  std::string text_;
  std::size_t length_ = 0;
  // For units 0, kStep, 2 kStep...: the byte offset of the character holding it, and the unit
  // at which that character begins.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> checkpoints_;
};

// The text in UTF-16, as the synthesizer counts its positions; a byte that is not valid UTF-8
// becomes U+FFFD.
std::u16string toUtf16(std::string_view text);

// The text as the content of a JSON string, without the quotes: quote, backslash and control
// characters escaped, other characters passed through as UTF-8; a byte that is not valid UTF-8
// becomes \ufffd.
std::string jsonEscape(std::string_view text);
// The same, appended to `out`.
void appendJsonEscaped(std::string* out, std::string_view text);

// How many terminal columns the text takes: wide East Asian characters count two, combining
// marks and other zero-width characters none.
std::size_t displayWidth(std::string_view text);

// How many words the text has, by the Unicode word boundaries; with `commands`, embedded
// commands written in double brackets ("[[rate 200]]") are not words.
std::size_t countWords(std::string_view text, bool commands = true);

// Case-insensitive comparison by Unicode case folding.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace zqvsay

// zqv-say's text helpers: UTF-16 positions of UTF-8 text, what cannot be spoken, JSON escapes,
// display widths and word counts.
#include <gtest/gtest.h>

#include "Text.h"

namespace zqvsay {
namespace {

TEST(Utf16Positions, CutsWordsOutOfMixedScriptsByUtf16Ranges) {
  // "a😀 Ελλάδα 42": the emoji takes two UTF-16 units and four bytes, Greek letters one unit
  // and two bytes each.
  const Utf16Positions text(
      "a\xF0\x9F\x98\x80 \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 42");
  EXPECT_EQ(text.length(), 13u);
  struct Case {
    std::size_t position, length;
    std::string word;
  };
  const Case cases[] = {
      {0, 1, "a"},
      {1, 2, "\xF0\x9F\x98\x80"},
      {4, 6, "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1"},
      {11, 2, "42"},
      {11, 100, "42"},             // a length past the end is clamped
      {13, 1, ""},                 // a position at the end gives nothing
      {2, 1, "\xF0\x9F\x98\x80"},  // half a surrogate pair widens to the whole character
      {1, 1, "\xF0\x9F\x98\x80"},
      {0, SIZE_MAX, text.text()},  // no overflow at the largest length
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text.slice(c.position, c.length), c.word) << c.position << "+" << c.length;
  }
}

TEST(Utf16Positions, InvalidBytesCountAsOneUnit) {
  const Utf16Positions text(
      "a\xFF"
      "b");
  EXPECT_EQ(text.length(), 3u);
  EXPECT_EQ(text.slice(2, 1), "b");
  EXPECT_EQ(firstInvalidUtf8("a\xFF"
                             "b"),
            1u);
  EXPECT_EQ(firstInvalidUtf8("\xE2\x82"), 0u);  // a sequence cut short
  EXPECT_EQ(firstInvalidUtf8("\xC0\xAF"), 0u);  // an overlong form
  EXPECT_EQ(firstInvalidUtf8("ok \xE2\x82\xAC"), std::string_view::npos);
}

// What cannot be spoken is named by its byte in the input: the first byte that begins no
// character, or a NUL, whichever comes first.
TEST(TextFault, NamesTheFirstByteThatIsNotText) {
  EXPECT_EQ(textFault("ok \xE2\x82\xAC"), "");
  EXPECT_EQ(textFault(std::string("ab\0c\xFF", 5)), "the text is not plain text: byte 2 is a NUL");
  EXPECT_EQ(textFault(std::string("a\xFF\0", 3)),
            "the text is not UTF-8: byte 1 begins no character");
  EXPECT_EQ(textFault(std::string("\0", 1), 40), "the text is not plain text: byte 40 is a NUL");
  EXPECT_EQ(textFault(std::string("\xE2\x82", 2), 7),
            "the text is not UTF-8: byte 7 begins no character");
}

TEST(Utf16Positions, LongTextsAgreeWithACharacterByCharacterCount) {
  // Characters of one to four bytes and one or two units, and invalid bytes, in a text long
  // enough that positions are found from the places kept along it, with surrogate pairs and
  // invalid bytes straddling those places.
  const std::string pieces[] = {"a", "\xCE\xB5", "\xE6\x9D\xB1", "\xF0\x9F\x98\x80", "\xFF", " "};
  std::string text;
  std::vector<std::size_t> unitStart;  // the byte offset of the character of each unit
  std::vector<std::size_t> unitsOf;    // and how many units that character has
  for (std::size_t i = 0; i < 700; ++i) {
    const std::string& piece = pieces[(i * 7 + i / 5) % 6];
    const std::size_t units = piece.size() == 4 ? 2 : 1;
    for (std::size_t u = 0; u < units; ++u) {
      unitStart.push_back(text.size());
      unitsOf.push_back(units);
    }
    text += piece;
  }
  const Utf16Positions positions(text);
  ASSERT_EQ(positions.length(), unitStart.size());
  for (std::size_t unit = 0; unit <= unitStart.size(); ++unit) {
    const bool atEnd = unit == unitStart.size();
    const bool inside = !atEnd && unit > 0 && unitStart[unit - 1] == unitStart[unit];
    const std::size_t floor = atEnd ? text.size() : unitStart[unit];
    const std::size_t ceil = atEnd ? text.size()
                             : inside
                                 ? (unit + 1 < unitStart.size() ? unitStart[unit + 1] : text.size())
                                 : floor;
    ASSERT_EQ(positions.byteOffsetFloor(unit), floor) << unit;
    ASSERT_EQ(positions.byteOffsetCeil(unit), ceil) << unit;
    if (!atEnd && !inside) {
      EXPECT_EQ(positions.slice(unit, unitsOf[unit]),
                text.substr(floor, (unit + unitsOf[unit] < unitStart.size()
                                        ? unitStart[unit + unitsOf[unit]]
                                        : text.size()) -
                                       floor));
    }
  }
}

TEST(JsonEscape, EscapesWhatJsonRequiresAndKeepsUtf8) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"line\nbreak\ttab\r", "line\\nbreak\\ttab\\r"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x1b[7m", "\\u001b[7m"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"bad\xFF", "bad\\ufffd"},
      {"\xE2\x80\xA8", "\\u2028"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonEscape(c.in), c.out) << c.in;
}

TEST(TextMeasures, DisplayWidthAndWordCount) {
  EXPECT_EQ(displayWidth("abc"), 3u);
  EXPECT_EQ(displayWidth("\xE6\x97\xA5\xE6\x9C\xAC"), 4u);  // two wide CJK characters
  EXPECT_EQ(displayWidth("e\xCC\x81"), 1u);                 // e and a combining accent
  EXPECT_EQ(countWords("Hello, world. It's 42 degrees!"), 5u);
  EXPECT_EQ(countWords("Wait [[slnc 500]] and [[rate 250]]go."), 3u);
  EXPECT_EQ(countWords("Smile \xF0\x9F\x98\x80 now"), 3u);
  EXPECT_EQ(countWords(""), 0u);
  EXPECT_TRUE(equalsIgnoringCase("English (Great Britain)", "english (GREAT britain)"));
  EXPECT_TRUE(equalsIgnoringCase("\xC3\x89mile", "\xC3\xA9MILE"));
  EXPECT_FALSE(equalsIgnoringCase("en", "en-gb"));
}

}  // namespace
}  // namespace zqvsay

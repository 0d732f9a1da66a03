// The text helpers behind zqv-say's events, voice list and progress bar.
#include <gtest/gtest.h>

#include "Display.h"
#include "Options.h"
#include "Output.h"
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

TEST(FileUrl, PercentEncodesEveryReservedByte) {
  EXPECT_EQ(fileUrlForPath("/tmp/out.wav"), "file:///tmp/out.wav");
  EXPECT_EQ(fileUrlForPath("/tmp/a b/c%d#e?f.wav"), "file:///tmp/a%20b/c%25d%23e%3Ff.wav");
  EXPECT_EQ(fileUrlForPath("/tmp/\xC3\xA9t\xC3\xA9.flac"), "file:///tmp/%C3%A9t%C3%A9.flac");
}

}  // namespace
// The progress bar's line is as wide at the start as at the end, whatever its counts and times.
TEST(ProgressBar, KeepsItsWidthAsCountsAndTimesGrow) {
  using Clock = ProgressBar::Clock;
  const Clock::time_point start = Clock::now();
  ProgressBar bar(stderr, false, 1234, start, Clock::duration::zero());
  const std::size_t width = bar.line(start).size();
  for (int word = 0; word < 1234; ++word) {
    bar.wordSpoken();
    if (word % 97 == 0) {
      EXPECT_EQ(bar.line(start + std::chrono::seconds(word)).size(), width) << word;
    }
  }
  EXPECT_EQ(bar.line(start + std::chrono::minutes(59)).size(), width);
  EXPECT_NE(bar.line(start).find("[####################] 1234/1234 words"), std::string::npos)
      << bar.line(start);
}

}  // namespace zqvsay

// UTF-16 positions of a host program's text mapped to its UTF-8 bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zqv/host/Runtime.h"

namespace {

using namespace zqv::host;

TEST(TextPositions, Utf16RangesMapToTheBytesOfTheirCharacters) {
  // "Crème brûlée 😀 déjà vu": è, û, é, à take two bytes and one unit, the emoji four bytes and
  // two units.
  const std::string text =
      "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
      "e \xF0\x9F\x98\x80 d\xC3\xA9j\xC3\xA0 vu";
  const struct {
    std::int64_t position, length;
    const char* expected;
  } cases[] = {
      {0, 5, "Cr\xC3\xA8me"},
      {6, 6,
       "br\xC3\xBBl\xC3\xA9"
       "e"},
      {13, 2, "\xF0\x9F\x98\x80"},
      {16, 4, "d\xC3\xA9j\xC3\xA0"},
      {21, 2, "vu"},
      {13, 1, "\xF0\x9F\x98\x80"},  // half of the pair: the whole emoji
      {14, 1, "\xF0\x9F\x98\x80"},
      {14, 3, "\xF0\x9F\x98\x80 d"},
      {21, 99, "vu"},  // cut at the end
      {23, 1, ""},     // beyond the end
      {-4, 2, "Cr"},   // a negative position counts from 0
      {3, 0, ""},
      {3, -1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8SliceOfUtf16(text, c.position, c.length), c.expected)
        << "position " << c.position << ", length " << c.length;
  }
  const ByteRange emoji = utf8RangeOfUtf16(text, 13, 2);
  EXPECT_EQ(emoji.offset, 16u);
  EXPECT_EQ(emoji.length, 4u);
  const ByteRange end = utf8RangeOfUtf16(text, 40, 2);
  EXPECT_EQ(end.offset, text.size());
  EXPECT_EQ(end.length, 0u);
}

TEST(TextPositions, BytesThatAreNotUtf8CountAsOneUnitEach) {
  const std::string text = "a\xFF\xC3z\xE2\x82";  // a stray byte, a cut sequence, a cut triple
  EXPECT_EQ(utf8SliceOfUtf16(text, 1, 1), "\xFF");
  EXPECT_EQ(utf8SliceOfUtf16(text, 2, 2), "\xC3z");
  EXPECT_EQ(utf8SliceOfUtf16(text, 4, 2), "\xE2\x82");
}

}  // namespace

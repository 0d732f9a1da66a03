// Bytes in each of the platform's encodings to strings and back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FoundationTestSupport.h"

namespace {

using namespace zqv::rt;
using zqv::testsupport::Owned;

// Converts bytes to strings and back, and checks that input which does not fit an encoding is
// refused whole with nil or false. One table of cases feeds a parameterized round trip, and a
// second list of codes only has to carry ASCII text. The remaining tests cover malformed bytes,
// zero bytes, byte order marks and text an encoding cannot hold. Strings that are created
// successfully go into Owned, which releases them at the end of their scope.
struct Case {
  const char* name;
  CFStringEncoding encoding;
  std::string bytes;  // valid bytes in the encoding
  std::u16string text;
};

// Rows whose bytes include zeros pass an explicit length, since a std::string made from a bare
// literal would end at the first zero. U+1F600 takes two UTF-16 units: 0x1F600 - 0x10000 = 0xF600,
// whose upper ten bits give D83D and lower ten DE00, so the big-endian bytes are D8 3D DE 00.
const Case kCases[] = {
    {"MacRoman", 0, "caf\x8e \xa5", u"caf\u00e9 \u2022"},
    {"UTF8", kCFStringEncodingUTF8, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
     u"\u00e9\u20ac\U0001F600"},
    {"ASCII", kCFStringEncodingASCII, "plain", u"plain"},
    {"ISOLatin1", kCFStringEncodingISOLatin1, "\xe9\xff", u"\u00e9\u00ff"},
    {"WindowsLatin1", kCFStringEncodingWindowsLatin1, "\x80\x93", u"\u20ac\u201c"},
    {"NextStepLatin", kCFStringEncodingNextStepLatin, "\x81\xae\xfb", u"\u00c0\ufb01\u00ff"},
    {"WindowsCentralEurope", 0x0501, "\x8a\xb9", u"\u0160\u0105"},
    {"WindowsCyrillic", 0x0502, "\xcf\xf0\xe8", u"\u041f\u0440\u0438"},
    {"WindowsGreek", 0x0503, "\xc1\xe1", u"\u0391\u03b1"},
    {"MacCyrillic", 7, "\x8f\xf0", u"\u041f\u0440"},
    {"MacGreek", 6, "\xc1\xe1", u"\u039d\u03b1"},
    {"MacCentralEurope", 29, "\x81\x84", u"\u0100\u0104"},
    {"ShiftJIS", 0x0A01, "\x93\xfa\x96\x7b", u"\u65e5\u672c"},
    {"EUCJP", 0x0920, "\xc6\xfc\xcb\xdc", u"\u65e5\u672c"},
    {"GB18030", 0x0632, "\xd6\xd0\x90\x30\x81\x30", u"\u4e2d\U00010000"},
    {"Big5", 0x0A03, "\xa4\xa4", u"\u4e2d"},
    {"EUCKR", 0x0940, "\xc7\xd1", u"\ud55c"},
    {"UTF16BE", kCFStringEncodingUTF16BE, std::string("\x00h\xd8\x3d\xde\x00", 6), u"h\U0001F600"},
    {"UTF16LE", kCFStringEncodingUTF16LE, std::string("h\x00\x3d\xd8\x00\xde", 6), u"h\U0001F600"},
    {"UTF32BE", kCFStringEncodingUTF32BE, std::string("\x00\x00\x00h\x00\x01\xf6\x00", 8),
     u"h\U0001F600"},
    {"UTF32LE", kCFStringEncodingUTF32LE, std::string("h\x00\x00\x00\x00\xf6\x01\x00", 8),
     u"h\U0001F600"},
};

// Holds no state; each row of kCases runs as a test of its own, so one failing encoding does not
// hide the others.
class Encodings : public ::testing::TestWithParam<Case> {};

TEST_P(Encodings, DecodesAndEncodesBack) {
  const Case& c = GetParam();
  ASSERT_TRUE(CFStringIsEncodingAvailable(c.encoding)) << c.name;
  Owned s(CFStringCreateWithBytes(nullptr, reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                  static_cast<CFIndex>(c.bytes.size()), c.encoding, false));
  ASSERT_TRUE(s) << c.name;
  EXPECT_EQ(toUTF16(s.get()), c.text) << c.name;

  // One byte more than the text, for the closing zero: "plain" needs 6. The 0x55 filling proves
  // that the call itself writes that zero.
  std::vector<char> buffer(c.bytes.size() + 1, '\x55');
  ASSERT_TRUE(
      CFStringGetCString(s.get(), buffer.data(), static_cast<CFIndex>(buffer.size()), c.encoding))
      << c.name;
  // Compared by length because UTF-16 and UTF-32 text contains zero bytes of its own.
  EXPECT_EQ(std::string(buffer.data(), c.bytes.size()), c.bytes) << c.name;
  EXPECT_EQ(buffer[c.bytes.size()], '\0');
  // One byte less than the text and its zero byte: refused, never cut short.
  EXPECT_FALSE(
      CFStringGetCString(s.get(), buffer.data(), static_cast<CFIndex>(c.bytes.size()), c.encoding))
      << c.name;
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, Encodings, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every encoding of the platform's table has a working converter (ICU's or the platform's own)
// and converts plain ASCII text both ways.
TEST(EncodingsTable, EveryEncodingIsAvailable) {
  // The text below passes through C string calls, so a code added here must write ASCII as single
  // bytes without zeros; UTF-16 would fail.
  const CFStringEncoding all[] = {0,      6,      7,
                                  29,     35,     0x0201,
                                  0x0202, 0x0205, 0x0207,
                                  0x0209, 0x020F, 0x0400,
                                  0x0410, 0x0500, 0x0501,
                                  0x0502, 0x0503, 0x0504,
                                  0x0505, 0x0506, 0x0507,
                                  0x0508, 0x0600, 0x0632,
                                  0x0820, 0x0920, 0x0930,
                                  0x0940, 0x0A01, 0x0A02,
                                  0x0A03, 0x0B01, kCFStringEncodingUTF8};
  for (CFStringEncoding e : all) {
    EXPECT_TRUE(CFStringIsEncodingAvailable(e)) << std::hex << e;
    Owned s(CFStringCreateWithCString(nullptr, "Plain text 123", e));
    // A failure here ends the whole test, not just this round, because the calls below need the
    // string.
    ASSERT_TRUE(s) << std::hex << e;
    char buffer[32];
    ASSERT_TRUE(CFStringGetCString(s.get(), buffer, sizeof buffer, e)) << std::hex << e;
    EXPECT_STREQ(buffer, "Plain text 123") << std::hex << e;
  }
}

// Bytes that are not text in the encoding give nil, never part of a string.
TEST(EncodingsBadInput, InvalidBytesGiveNil) {
  struct Bad {
    CFStringEncoding encoding;
    std::string bytes;
  };
  // The UTF-8 rows are well-shaped bit patterns with forbidden values: C0 AF carries only 0x2F,
  // which fits in one byte; ED A0 80 gives D800; F4 90 80 80 gives 0x110000, one past the last
  // code point. The UTF16 row has no byte order mark, so 00 DC is read in the machine's order,
  // which is DC00 on a little-endian machine.
  const Bad bad[] = {
      {kCFStringEncodingUTF8, "ok\xff"},
      {kCFStringEncodingUTF8, "\xc0\xaf"},          // overlong '/'
      {kCFStringEncodingUTF8, "\xed\xa0\x80"},      // an encoded surrogate
      {kCFStringEncodingUTF8, "\xe2\x82"},          // cut short
      {kCFStringEncodingUTF8, "\xf4\x90\x80\x80"},  // beyond U+10FFFF
      {kCFStringEncodingASCII, "caf\xe9"},
      {kCFStringEncodingNextStepLatin, "\xfe"},
      {0x0A01, "\x93"},  // Shift-JIS lead byte alone
      {0x0940, "\xc7"},
      {kCFStringEncodingUTF16BE, std::string("\x00h\x00", 3)},      // odd count
      {kCFStringEncodingUTF16LE, std::string("\x3d\xd8h\x00", 4)},  // unpaired high surrogate
      {kCFStringEncodingUTF16, std::string("\x00\xdc", 2)},         // unpaired low surrogate
      {kCFStringEncodingUTF32BE, std::string("\x00\x00\xd8\x00", 4)},
      {kCFStringEncodingUTF32LE, std::string("h\x00\x00", 3)},
      {0x12345, "text"},  // no such encoding
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(
        CFStringCreateWithBytes(nullptr, reinterpret_cast<const std::uint8_t*>(b.bytes.data()),
                                static_cast<CFIndex>(b.bytes.size()), b.encoding, false),
        nil)
        << std::hex << b.encoding;
  }
  EXPECT_FALSE(CFStringIsEncodingAvailable(0x12345));
  // Unusable arguments end the same way as bad text: a null pointer, null bytes with a length of
  // 3, and a negative length all give nil.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xff", kCFStringEncodingUTF8), nil);
  EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nil);
  EXPECT_EQ(CFStringCreateWithBytes(nullptr, nullptr, 3, kCFStringEncodingUTF8, false), nil);
  EXPECT_EQ(CFStringCreateWithBytes(nullptr, reinterpret_cast<const std::uint8_t*>("a"), -1,
                                    kCFStringEncodingUTF8, false),
            nil);
}

TEST(EncodingsBadInput, ZeroBytes) {
  // A C string ends at its zero byte; bytes with a length keep it as U+0000.
  const char text[] = "ab\0cd";
  Owned c(CFStringCreateWithCString(nullptr, text, kCFStringEncodingMacRoman));
  EXPECT_EQ(toUTF16(c.get()), u"ab");
  // The array has 6 bytes with its closing zero; passing 5 keeps the inner zero and leaves out the
  // closing one.
  Owned b(CFStringCreateWithBytes(nullptr, reinterpret_cast<const std::uint8_t*>(text), 5,
                                  kCFStringEncodingUTF8, false));
  // The count is needed here too, or the expected text would stop at "ab".
  EXPECT_EQ(toUTF16(b.get()), std::u16string(u"ab\0cd", 5));
  // Empty text gives a real string of length 0, so nil can stand for failure alone.
  Owned empty(CFStringCreateWithCString(nullptr, "", kCFStringEncodingUTF8));
  ASSERT_TRUE(empty);
  EXPECT_EQ(CFStringGetLength(empty.get()), 0);
}

TEST(EncodingsByteOrder, UTF16MarkAndMachineOrder) {
  const std::uint8_t big[] = {0xFE, 0xFF, 0x00, 'h'};
  const std::uint8_t little[] = {0xFF, 0xFE, 'h', 0x00};
  // Without an order in the encoding, the mark chooses it and is then dropped: FE FF 00 68 and FF
  // FE 68 00 both become the single character h.
  Owned a(CFStringCreateWithBytes(nullptr, big, 4, kCFStringEncodingUTF16, false));
  Owned b(CFStringCreateWithBytes(nullptr, little, 4, kCFStringEncodingUTF16, false));
  EXPECT_EQ(toUTF16(a.get()), u"h");
  EXPECT_EQ(toUTF16(b.get()), u"h");
  // No mark here, so the units are read as they lie in memory. The length of 4 is in bytes, for
  // two units.
  char16_t machine[] = {u'o', u'k'};
  Owned c(CFStringCreateWithBytes(nullptr, reinterpret_cast<const std::uint8_t*>(machine), 4,
                                  kCFStringEncodingUnicode, false));
  EXPECT_EQ(toUTF16(c.get()), u"ok");
  // In the explicit byte orders a leading U+FEFF is a character.
  Owned d(CFStringCreateWithBytes(nullptr, big, 4, kCFStringEncodingUTF16BE, false));
  EXPECT_EQ(toUTF16(d.get()), u"\ufeffh");
}

// Text that an encoding cannot hold is refused as a whole.
TEST(EncodingsBadInput, UnrepresentableTextFails) {
  char buffer[64];
  const UniChar unpaired[] = {'a', 0xD800, 'b'};
  // Creating a string from units does not check pairing; the lone surrogate is stored and counts
  // towards the length. It is only refused when the text is written out, even as UTF-16LE.
  Owned lone(CFStringCreateWithCharacters(nullptr, unpaired, 3));
  ASSERT_TRUE(lone);
  EXPECT_EQ(CFStringGetLength(lone.get()), 3);
  EXPECT_FALSE(CFStringGetCString(lone.get(), buffer, sizeof buffer, kCFStringEncodingUTF8));
  EXPECT_FALSE(CFStringGetCString(lone.get(), buffer, sizeof buffer, kCFStringEncodingUTF16LE));
  // Unlike CFStringGetCString, toUTF8 does not fail: it puts U+FFFD, EF BF BD, in place of the
  // lone surrogate. The literal is split because b is a hex digit and would otherwise join the
  // escape before it.
  EXPECT_EQ(toUTF8(lone.get()),
            "a\xef\xbf\xbd"
            "b");

  Owned greek(makeString("\xce\xb1"));  // alpha
  EXPECT_FALSE(CFStringGetCString(greek.get(), buffer, sizeof buffer, kCFStringEncodingISOLatin1));
  EXPECT_FALSE(CFStringGetCString(greek.get(), buffer, sizeof buffer, kCFStringEncodingASCII));
  // The same character that Latin-1 and ASCII refuse fits here: U+03B1 is the single byte E1, as
  // in the table above.
  EXPECT_TRUE(CFStringGetCString(greek.get(), buffer, sizeof buffer, 0x0503));
  EXPECT_EQ(std::string(buffer), "\xe1");
  // A size of 0 leaves no room even for the closing zero.
  EXPECT_FALSE(CFStringGetCString(greek.get(), buffer, 0, kCFStringEncodingUTF8));
  EXPECT_FALSE(CFStringGetCString(nil, buffer, sizeof buffer, kCFStringEncodingUTF8));
}

}  // namespace

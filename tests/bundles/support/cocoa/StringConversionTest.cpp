// Host strings to platform strings and URLs and back, run in-process against the host
// runtime's own entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cocoa/StringConversion.h"
#include "host/HostEntries.h"
#include "tests/bundles/support/cocoa/PluginHost.h"

namespace {

using zqv::host::HostText;
using zqv::host::TestHooks;

class StringConversionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host::SetResolver(TestHooks::resolver()); }

  // A host string made by the host itself from bytes in an encoding; released at the end.
  HostString Make(const std::string& bytes, std::uint32_t encoding) {
    HostString string =
        host::REALBuildString(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    host::REALSetStringEncoding(string, encoding);
    made_.push_back(string);
    return string;
  }
  // The bytes of a host string that the conversions made, and the string released.
  std::string Take(HostString string) {
    EXPECT_NE(string, nullptr);
    if (string == nullptr) return {};
    EXPECT_EQ(host::REALGetStringEncoding(string), kHostEncodingUTF8);
    std::string bytes(reinterpret_cast<const char*>(string->buffer) + 1,
                      static_cast<std::size_t>(string->length));
    host::REALUnlockString(string);
    return bytes;
  }
  // The text of a platform string made by the conversions, and the string released.
  std::u16string TakeText(CFStringRef string) {
    EXPECT_NE(string, nil);
    std::u16string text = zqv::rt::toUTF16(string);
    CFRelease(string);
    return text;
  }
  void TearDown() override {
    for (HostString string : made_) host::REALUnlockString(string);
  }

  plugin_test::Pool pool_;
  std::vector<HostString> made_;
};

CFStringRef Units(const std::u16string& text) {
  return CFStringCreateWithCharacters(kCFAllocatorDefault,
                                      reinterpret_cast<const UniChar*>(text.data()),
                                      static_cast<CFIndex>(text.size()));
}

TEST_F(StringConversionTest, NullAndNilGiveNullAndNilInEveryDirection) {
  EXPECT_EQ(MakeStringFromCFString(nil), nullptr);
  EXPECT_EQ(MakeStringFromNSString(nil), nullptr);
  EXPECT_EQ(MakeCFStringFromString(nullptr), nil);
  EXPECT_EQ(MakeNSStringFromString(nullptr), nil);
  EXPECT_EQ(MakeCFURLfromString(nullptr), nil);
  EXPECT_EQ(MakeNSURLfromString(nullptr), nil);
  EXPECT_EQ(BuildStringWithEncoding(nullptr, 3, kHostEncodingUTF8), nullptr);
  EXPECT_EQ(BuildStringWithEncoding("abc", 0, kHostEncodingUTF8), nullptr);
}

TEST_F(StringConversionTest, EmptyAndLeadingZeroPlatformStringsGiveTheNullHostString) {
  const auto stringsBefore = TestHooks::counters().stringsBuilt;
  CFStringRef empty = Units(u"");
  CFStringRef leadingZero = Units(std::u16string(u"\0abc", 4));
  EXPECT_EQ(MakeStringFromCFString(empty), nullptr);
  EXPECT_EQ(MakeStringFromCFString(leadingZero), nullptr);
  // No host string of length 0 is ever made.
  EXPECT_EQ(TestHooks::counters().stringsBuilt, stringsBefore);
  CFRelease(empty);
  CFRelease(leadingZero);
}

TEST_F(StringConversionTest, PlatformStringsBecomeWholeUtf8UpToTheirFirstZero) {
  struct Case {
    std::u16string units;
    std::string utf8;
  };
  const Case cases[] = {
      {u"Hello", "Hello"},
      {std::u16string(u"ab\0cd", 5), "ab"},
      // Three bytes per unit: the worst case inside the Basic Multilingual Plane.
      {u"\u20AC\u20AC\u20AC\uFFFD", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xEF\xBF\xBD"},
      // Surrogate pairs only: four bytes per two units.
      {u"\U0001F600\U0001F601", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
      {u"a\u00E9\U0001F600\u4E2D", "a\xC3\xA9\xF0\x9F\x98\x80\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) {
    CFStringRef string = Units(c.units);
    EXPECT_EQ(Take(MakeStringFromCFString(string)), c.utf8);
    CFRelease(string);
  }
}

TEST_F(StringConversionTest, AnUnpairedSurrogateCannotBecomeUtf8) {
  CFStringRef string = Units(
      u"ab\xD800"
      u"cd");
  EXPECT_EQ(MakeStringFromCFString(string), nullptr);
  CFRelease(string);
}

TEST_F(StringConversionTest, HostStringsAreReadInTheirEncoding) {
  struct Case {
    std::string bytes;
    std::uint32_t encoding;
    std::u16string text;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", kHostEncodingUTF8, u"caf\u00E9"},
      // No encoding: Mac Roman, where 0x8E is e with acute and 0xA5 a bullet.
      {"caf\x8E \xA5", kHostEncodingNone, u"caf\u00E9 \u2022"},
      {"caf\xE9", kCFStringEncodingISOLatin1, u"caf\u00E9"},
      {"\x80", kCFStringEncodingWindowsLatin1, u"\u20AC"},
      // A zero byte ends the text in every encoding but 16-bit Unicode.
      {std::string("ab\0cd", 5), kHostEncodingUTF8, u"ab"},
      {std::string("ab\0cd", 5), kHostEncodingNone, u"ab"},
      {HostText::utf16(u"Hi\U0001F600").bytes, kHostEncodingUnicode16, u"Hi\U0001F600"},
      {HostText::utf16(std::u16string(u"a\0b", 3)).bytes, kHostEncodingUnicode16,
       std::u16string(u"a\0b", 3)},
      // An odd last byte of 16-bit Unicode is left out.
      {HostText::utf16(u"Hi").bytes + "!", kHostEncodingUnicode16, u"Hi"},
      {"!", kHostEncodingUnicode16, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(TakeText(MakeCFStringFromString(Make(c.bytes, c.encoding))), c.text);
  }
}

TEST_F(StringConversionTest, UndecodableHostStringsGiveNil) {
  struct Case {
    std::string bytes;
    std::uint32_t encoding;
  };
  const Case cases[] = {
      {"\xFF\xFE", kHostEncodingUTF8},     {"\xC3", kHostEncodingUTF8},
      {"\xED\xA0\x80", kHostEncodingUTF8},                       // an encoded surrogate
      {"caf\xE9", kCFStringEncodingASCII}, {"abc", 0x7FFFFFFF},  // no such encoding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(MakeCFStringFromString(Make(c.bytes, c.encoding)), nil);
    EXPECT_EQ(MakeNSStringFromString(Make(c.bytes, c.encoding)), nil);
  }
}

TEST_F(StringConversionTest, NSStringsAreTheCFStringsAutoreleased) {
  id string = MakeNSStringFromString(Make("voice", kHostEncodingUTF8));
  ASSERT_NE(string, nil);
  EXPECT_EQ(zqv::rt::toUTF8(string), "voice");
  // Only the pool holds it.
  EXPECT_EQ(zqv::rt::retainCount(string), 1u);
  EXPECT_EQ(Take(MakeStringFromNSString(string)), "voice");
}

TEST_F(StringConversionTest, UrlsAreMadeOnlyFromUrlTexts) {
  CFURLRef url = MakeCFURLfromString(Make("file:///tmp/a%20b.aiff", kHostEncodingUTF8));
  ASSERT_NE(url, nil);
  EXPECT_EQ(zqv::rt::toUTF8(CFURLGetString(url)), "file:///tmp/a%20b.aiff");
  CFRelease(url);
  id nsurl = MakeNSURLfromString(Make("http://example.com/x?y=1", kHostEncodingUTF8));
  ASSERT_NE(nsurl, nil);
  EXPECT_EQ(zqv::rt::retainCount(nsurl), 1u);

  for (const char* text : {"http://exa mple.com/", "%zz", "a b"}) {
    SCOPED_TRACE(text);
    HostString string = Make(text, kHostEncodingUTF8);
    plugin_test::Recording recording;
    EXPECT_EQ(MakeCFURLfromString(string), nil);
    // The intermediate platform string is released all the same.
    EXPECT_GE(recording.count("", "release"), 1u);
    EXPECT_GE(recording.count("", "dealloc"), 1u);
    EXPECT_EQ(MakeNSURLfromString(string), nil);
  }
  EXPECT_EQ(MakeCFURLfromString(Make("\xFF", kHostEncodingUTF8)), nil);
}

TEST_F(StringConversionTest, AHundredMebibyteTextConvertsWholeBothWays) {
  // Mixed scripts: one, two, three and four bytes per character.
  const std::string piece = "Speech \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ";
  std::string text;
  text.reserve(100u << 20);
  while (text.size() + piece.size() <= (100u << 20)) text += piece;
  HostString string = Make(text, kHostEncodingUTF8);
  CFStringRef platform = MakeCFStringFromString(string);
  ASSERT_NE(platform, nil);
  EXPECT_EQ(CFStringGetLength(platform), static_cast<CFIndex>(text.size() / piece.size() * 12));
  EXPECT_TRUE(Take(MakeStringFromCFString(platform)) == text);
  CFRelease(platform);
}

}  // namespace

// NSString and the CF string functions: lengths, copies, normalization, messages, large texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FoundationTestSupport.h"

namespace {

using namespace zqv::rt;
using zqv::testsupport::Owned;
using zqv::testsupport::PoolScope;

TEST(String, CharactersAreTakenAsTheyAre) {
  const UniChar chars[] = {0x0000, 'x', 0xDC00, 0xD83D, 0xDE00};
  Owned s(CFStringCreateWithCharacters(nullptr, chars, 5));
  ASSERT_EQ(CFStringGetLength(s.get()), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), i), chars[i]);
  EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 5), 0);
  EXPECT_EQ(CFStringGetLength(nil), 0);
  Owned empty(CFStringCreateWithCharacters(nullptr, nullptr, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(CFStringGetLength(empty.get()), 0);
}

// A zero character inside the text is written as a zero byte: the C string ends there.
TEST(String, GetCStringWithZeroCharacter) {
  const UniChar chars[] = {'a', 0, 'b'};
  Owned s(CFStringCreateWithCharacters(nullptr, chars, 3));
  char buffer[16];
  ASSERT_TRUE(CFStringGetCString(s.get(), buffer, sizeof buffer, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "a");
}

// n UTF-16 units never need more than 6n bytes in UTF-8, surrogate pairs included; the exact
// size plus one for the zero byte is enough, one less is refused.
TEST(String, GetCStringBufferSizes) {
  Owned s(
      makeString("\xf0\x9f\x98\x80\xe2\x82\xac"
                 "a"));  // 2 + 1 + 1 units, 4 + 3 + 1 bytes
  ASSERT_EQ(CFStringGetLength(s.get()), 4);
  std::vector<char> buffer(6 * 4, 'x');
  ASSERT_TRUE(CFStringGetCString(s.get(), buffer.data(), 24, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer.data(),
               "\xf0\x9f\x98\x80\xe2\x82\xac"
               "a");
  EXPECT_TRUE(CFStringGetCString(s.get(), buffer.data(), 9, kCFStringEncodingUTF8));
  EXPECT_FALSE(CFStringGetCString(s.get(), buffer.data(), 8, kCFStringEncodingUTF8));
  EXPECT_FALSE(CFStringGetCString(s.get(), buffer.data(), 1, kCFStringEncodingUTF8));
}

TEST(String, MutableCopyAndNormalization) {
  Owned composed(makeString("\xc3\xa9\xef\xac\x81"));  // e-acute, fi ligature
  Owned m(CFStringCreateMutableCopy(nullptr, 0, composed.get()));
  ASSERT_TRUE(isKindOf(m.get(), lookUpClass("NSMutableString")));
  EXPECT_EQ(CFStringCreateMutableCopy(nullptr, 1, composed.get()), nil);  // longer than allowed

  struct Form {
    CFStringNormalizationForm form;
    std::u16string expected;
  };
  const Form forms[] = {
      {kCFStringNormalizationFormD, u"e\u0301\ufb01"},
      {kCFStringNormalizationFormC, u"\u00e9\ufb01"},
      {kCFStringNormalizationFormKD, u"e\u0301fi"},
      {kCFStringNormalizationFormKC, u"\u00e9fi"},
  };
  for (const Form& f : forms) {
    Owned copy(CFStringCreateMutableCopy(nullptr, 0, composed.get()));
    CFStringNormalize(copy.get(), f.form);
    EXPECT_EQ(toUTF16(copy.get()), f.expected) << f.form;
  }
  // The source string is not touched, and an immutable string is never changed.
  EXPECT_EQ(toUTF16(composed.get()), u"\u00e9\ufb01");
  CFStringNormalize(composed.get(), kCFStringNormalizationFormD);
  EXPECT_EQ(toUTF16(composed.get()), u"\u00e9\ufb01");
  CFStringNormalize(nil, kCFStringNormalizationFormD);
}

TEST(String, UTF8StringStaysValidAfterChange) {
  PoolScope pool;
  Owned m(CFStringCreateMutableCopy(nullptr, 0, stringWithUTF8("one")));
  const char* before = send<const char*>(m.get(), sel("UTF8String"));
  ASSERT_NE(before, nullptr);
  send<void, id>(m.get(), sel("appendString:"), stringWithUTF8(" two"));
  EXPECT_STREQ(before, "one");
  EXPECT_STREQ(send<const char*>(m.get(), sel("UTF8String")), "one two");
  const UniChar lone[] = {0xD800};
  Owned bad(CFStringCreateWithCharacters(nullptr, lone, 1));
  EXPECT_EQ(send<const char*>(bad.get(), sel("UTF8String")), nullptr);
}

// Strings made by +alloc and -init rather than by a function: an empty NSString, and an
// NSMutableString that grows, also by appending itself, and keeps its earlier UTF-8 forms.
TEST(String, MadeByAllocAndInit) {
  PoolScope pool;
  auto make = [](const char* cls) {
    return send<id>(send<id>(lookUpClass(cls), sel("alloc")), sel("init"));
  };
  Owned plain(make("NSString"));
  EXPECT_EQ(CFStringGetLength(plain.get()), 0);
  EXPECT_STREQ(send<const char*>(plain.get(), sel("UTF8String")), "");

  Owned grown(make("NSMutableString"));
  send<void, id>(grown.get(), sel("appendString:"), stringWithUTF8("ab"));
  send<void, id>(grown.get(), sel("appendString:"), grown.get());
  EXPECT_EQ(toUTF8(grown.get()), "abab");
  EXPECT_STREQ(send<const char*>(grown.get(), sel("UTF8String")), "abab");

  // Its UTF-8 form asked for before -init stays valid once the string has grown.
  Owned early(send<id>(lookUpClass("NSMutableString"), sel("alloc")));
  const char* before = send<const char*>(early.get(), sel("UTF8String"));
  ASSERT_NE(before, nullptr);
  send<void, id>(early.get(), sel("appendString:"), stringWithUTF8("later"));
  EXPECT_STREQ(before, "");
  EXPECT_EQ(toUTF8(early.get()), "later");

  id empty = send<id>(lookUpClass("NSMutableString"), sel("string"));
  send<void, id>(empty, sel("appendString:"), stringWithUTF8("x"));
  EXPECT_EQ(toUTF16(empty), u"x");
}

// A run-time subclass of NSString with an instance variable of its own: the text of its
// instances is kept clear of that variable.
TEST(String, SubclassKeepsItsVariableApartFromTheText) {
  PoolScope pool;
  Class tagged = allocateClassPair(lookUpClass("NSString"), "TestTaggedString");
  ASSERT_TRUE(addIvar(tagged, "tag", sizeof(std::uint64_t), alignof(std::uint64_t), "Q"));
  registerClassPair(tagged);
  const std::ptrdiff_t offset = ivarOffset(tagged, "tag");
  ASSERT_GE(offset, 0);
  id s = send<id, const char*>(tagged, sel("stringWithUTF8String:"), "tagged t\xc3\xa9xt");
  ASSERT_EQ(getClass(s), tagged);
  ivar<std::uint64_t>(s, offset) = ~std::uint64_t{0};
  EXPECT_EQ(toUTF16(s), u"tagged t\u00e9xt");
  EXPECT_EQ(ivar<std::uint64_t>(s, offset), ~std::uint64_t{0});
  Owned copy(send<id>(s, sel("copy")));
  EXPECT_EQ(getClass(copy.get()), lookUpClass("NSString"));
  EXPECT_EQ(send<BOOL>(copy.get(), sel("isEqualToString:"), s), YES);
}

// Threads that ask for the UTF-8 form of one string at once all get the same one.
TEST(String, UTF8FormIsSharedByThreads) {
  Owned s(makeString("shared \xe2\x82\xac text"));
  constexpr int kThreads = 8;
  std::vector<const char*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { seen[t] = send<const char*>(s.get(), sel("UTF8String")); });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_STREQ(seen[0], "shared \xe2\x82\xac text");
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(String, Messages) {
  PoolScope pool;
  Class nsString = lookUpClass("NSString");
  id s = send<id, const char*>(nsString, sel("stringWithUTF8String:"), "h\xc3\xa9llo");
  ASSERT_NE(s, nil);
  EXPECT_EQ(send<std::uintptr_t>(s, sel("length")), 5u);
  UniChar second = send<UniChar, std::uintptr_t>(s, sel("characterAtIndex:"), 1);
  EXPECT_EQ(second, 0xE9);
  EXPECT_THROW((send<UniChar, std::uintptr_t>(s, sel("characterAtIndex:"), 5)), Thrown);
  id invalid = send<id, const char*>(nsString, sel("stringWithUTF8String:"), "\xff");
  EXPECT_EQ(invalid, nil);
  EXPECT_THROW((send<id, const char*>(nsString, sel("stringWithUTF8String:"), nullptr)), Thrown);

  id same = stringWithUTF8("h\xc3\xa9llo");
  EXPECT_EQ(send<BOOL>(s, sel("isEqualToString:"), same), YES);
  EXPECT_EQ(send<BOOL>(s, sel("isEqual:"), same), YES);
  EXPECT_EQ(send<std::uintptr_t>(s, sel("hash")), send<std::uintptr_t>(same, sel("hash")));
  EXPECT_EQ(send<BOOL>(s, sel("isEqual:"), stringWithUTF8("hello")), NO);
  EXPECT_EQ(send<BOOL>(s, sel("isEqual:"), nil), NO);
  EXPECT_EQ(send<id>(s, sel("description")), s);
  EXPECT_EQ(send<BOOL>(s, sel("isKindOfClass:"), lookUpClass("NSObject")), YES);

  struct IntCase {
    const char* text;
    int value;
  };
  const IntCase ints[] = {{"42", 42},
                          {"  -17abc", -17},
                          {"+5", 5},
                          {"abc", 0},
                          {"", 0},
                          {"99999999999", 2147483647},
                          {"-99999999999", -2147483647 - 1}};
  for (const IntCase& c : ints) {
    EXPECT_EQ(send<int>(stringWithUTF8(c.text), sel("intValue")), c.value) << c.text;
  }
}

TEST(String, HelpersRejectInvalidUTF8) {
  EXPECT_EQ(makeString("a\xff"), nil);
  Owned s(makeString(std::string_view("a\0b", 3)));
  EXPECT_EQ(CFStringGetLength(s.get()), 3);
  EXPECT_EQ(toUTF8(nil), "");
  EXPECT_EQ(toUTF16(nil), u"");
}

// 100 MiB of text converts whole in both directions, in linear time.
TEST(String, HundredMebibytesConvertWhole) {
  const std::string unit = "abc \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 ";  // 14 bytes, 9 units
  std::string big;
  big.reserve(100u << 20);
  while (big.size() + unit.size() <= (100u << 20)) big += unit;
  Owned s(CFStringCreateWithCString(nullptr, big.c_str(), kCFStringEncodingUTF8));
  ASSERT_TRUE(s);
  EXPECT_EQ(static_cast<std::size_t>(CFStringGetLength(s.get())), big.size() / unit.size() * 9);
  std::vector<char> out(big.size() + 1);
  ASSERT_TRUE(CFStringGetCString(s.get(), out.data(), static_cast<CFIndex>(out.size()),
                                 kCFStringEncodingUTF8));
  EXPECT_EQ(std::memcmp(out.data(), big.data(), big.size()), 0);
  EXPECT_FALSE(CFStringGetCString(s.get(), out.data(), static_cast<CFIndex>(big.size()),
                                  kCFStringEncodingUTF8));
}

}  // namespace

// Formatting, descriptions, the log and CFShow.
#include <gtest/gtest.h>

#include <string>

#include "FoundationTestSupport.h"
#include "zqv/testing/platform_testing.h"

namespace {

using namespace zqv::rt;
using zqv::testsupport::PoolScope;
namespace capture = zqv::platform::testing;

// Turns a format and C arguments into UTF-8 text through NSStringWithFormatV, so the tests can
// compare conversions with plain literals. It releases nothing, so callers keep a PoolScope open.
// Other tests reach the same formatting by message, by describe and through NSLog and CFShow,
// whose output is collected between startConsoleCapture and stopConsoleCapture.
std::string fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  id string = NSStringWithFormatV(stringWithUTF8(format), args);
  va_end(args);
  return toUTF8(string);
}

TEST(Format, Conversions) {
  PoolScope pool;
  id name = stringWithUTF8("NSRangeException");
  // The inserted text has % signs of its own, which must come out unchanged and take no arguments.
  EXPECT_EQ(fmt("A Cocoa %@ was not handled: %@", name, stringWithUTF8("100% odd %@ %d")),
            "A Cocoa NSRangeException was not handled: 100% odd %@ %d");
  EXPECT_EQ(fmt("%@|%@", nil, name), "(null)|NSRangeException");
  EXPECT_EQ(fmt("%d %i %u %x %X %o", -5, 7, 4000000000u, 255, 255, 8), "-5 7 4000000000 ff FF 10");
  EXPECT_EQ(fmt("%ld %lu %lld %llu %zu", -1L, 2UL, -3LL, 4ULL, static_cast<std::size_t>(5)),
            "-1 2 -3 4 5");
  // Only the low 16 bits count: 70000 - 65536 = 4464, signed or not.
  EXPECT_EQ(fmt("%hd %hu", 70000, 70000), "4464 4464");
  // In %05.1f, 3.14159 becomes 3.1 and is filled with zeros to five places; the star takes its
  // width, 4, from the arguments before it takes the 7.
  EXPECT_EQ(fmt("%5d|%-5d|%05.1f|%.3s|%*d", 42, 42, 3.14159, "abcdef", 4, 7),
            "   42|42   |003.1|abc|   7");
  EXPECT_EQ(fmt("%f %g %e", 1.5, 0.25, 1000.0), "1.500000 0.25 1.000000e+03");
  // %C takes one UTF-16 unit and %s reads its bytes as UTF-8.
  EXPECT_EQ(fmt("%c%C%s", 'A', 0x20AC, "\xc3\xa9"), "A\xe2\x82\xac\xc3\xa9");
  EXPECT_EQ(fmt("%s", static_cast<const char*>(nullptr)), "(null)");
  // A % with nothing after it is kept, as is an unknown conversion such as %y.
  EXPECT_EQ(fmt("100%% %"), "100% %");
  EXPECT_EQ(fmt("%y stays"), "%y stays");
  EXPECT_EQ(fmt("%p", reinterpret_cast<void*>(0x1234)), "0x1234");
  const UniChar wide[] = {'o', 'k', 0};
  EXPECT_EQ(fmt("%S", wide), "ok");
  EXPECT_THROW(NSStringWithFormat(nil), Thrown);
}

TEST(Format, StringWithFormatMessage) {
  PoolScope pool;
  // The types after the return type cover the variable arguments too, in the order the format
  // reads them.
  id s = send<id, id, int, id>(lookUpClass("NSString"), sel("stringWithFormat:"),
                               stringWithUTF8("%d:%@"), 3, stringWithUTF8("x"));
  EXPECT_EQ(toUTF8(s), "3:x");
}

TEST(Format, Descriptions) {
  PoolScope pool;
  Class number = lookUpClass("NSNumber");
  EXPECT_EQ(describe(send<id, int>(number, sel("numberWithInt:"), -12)), "-12");
  EXPECT_EQ(describe(send<id, double>(number, sel("numberWithDouble:"), 0.5)), "0.5");
  EXPECT_EQ(describe(send<id, BOOL>(number, sel("numberWithBool:"), YES)), "1");
  EXPECT_EQ(describe(stringWithUTF8("plain text")), "plain text");
  EXPECT_EQ(describe(nil), "(null)");
}

// Log lines go to the console as one line each, with the text given as an argument never
// read as a format.
TEST(Log, LinesAreCapturedLiterally) {
  PoolScope pool;
  capture::startConsoleCapture();
  NSLog(stringWithUTF8("A Cocoa %@ was not handled: %@"), stringWithUTF8("Name%d"),
        stringWithUTF8("reason with %s and %@ and %%"));
  NSLog(stringWithUTF8("UserInfo: %@"), nil);
  CFShow(stringWithUTF8("shown"));
  CFShow(nil);
  // Capture ends before the first check, because a failing ASSERT returns at once and would leave
  // it running.
  auto lines = capture::stopConsoleCapture();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "A Cocoa Name%d was not handled: reason with %s and %@ and %%");
  EXPECT_EQ(lines[1], "UserInfo: (null)");
  EXPECT_EQ(lines[2], "shown");
  EXPECT_EQ(lines[3], "(null)");
}

// Without a pool in place, the descriptions that formatting asks for do not leak or log.
TEST(Log, WorksWithoutAPool) {
  id number = nil;
  {
    PoolScope pool;
    // Retained so that the number outlives the pool; the release at the end of the test balances
    // it.
    number = retain(send<id, int>(lookUpClass("NSNumber"), sel("numberWithInt:"), 3));
  }
  capture::startConsoleCapture();
  id s = makeString("%@");
  NSLog(s, number);
  release(s);
  auto lines = capture::stopConsoleCapture();
  // Exactly one line also shows that nothing else was logged for want of a pool.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "3");
  release(number);
}

}  // namespace

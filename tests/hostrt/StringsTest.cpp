// Host strings through handlers: their bytes and encodings, the empty string as null, one
// release each, and message boxes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/hostrt/RuntimeFixture.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"

namespace {

using namespace zqv::host;
using hostrt_test::RuntimeTest;

TEST_F(RuntimeTest, StringsTravelWithTheirBytesAndEncoding) {
  Object object = make(1);
  Value utf8 = runtime.call(object, "echo", {"h\xC3\xA9llo"});
  EXPECT_EQ(utf8.text(), "h\xC3\xA9llo");
  EXPECT_EQ(utf8.hostText().encoding, kEncodingUTF8);

  Value utf16 = runtime.call(object, "echo", {HostText::utf16(u"w\u00F6rd")});
  EXPECT_EQ(utf16.hostText().encoding, kEncodingUTF16);
  EXPECT_EQ(utf16.hostText().bytes.size(), 8u);
  EXPECT_EQ(utf16.text(), "w\xC3\xB6rd");

  // No encoding: read as Mac Roman, where 0x8E is e with acute accent.
  Value none = runtime.call(object, "echo", {HostText{"caf\x8E", kEncodingNone, false}});
  EXPECT_EQ(none.text(), "caf\xC3\xA9");
  EXPECT_EQ(runtime.call(object, "encodingOf", {HostText{"x", kEncodingNone, false}}).integer(),
            static_cast<std::int32_t>(kEncodingNone));

  // Bytes that are not valid in their encoding are kept, and reading them as text fails.
  Value bad = runtime.call(object, "echo", {HostText{"\xFF\xFE", kEncodingUTF8, false}});
  EXPECT_EQ(bad.hostText().bytes, "\xFF\xFE");
  EXPECT_THROW(bad.text(), HostError);

  EXPECT_EQ(runtime.call(object, "lengthOf", {"abc"}).integer(), 3);
}

// The empty string is the null handle: however the host program writes it, with whatever
// encoding, the handler receives null, and no string of length 0 is made.
TEST_F(RuntimeTest, TheEmptyStringReachesTheHandlerAsNull) {
  Object object = make(1);
  const Value empties[] = {Value::nullString(),
                           Value(static_cast<const char*>(nullptr)),
                           Value(""),
                           Value(std::string()),
                           Value(HostText{"", kEncodingUTF16, false}),
                           Value(HostText{"", kEncodingNone, false})};
  const Counters start = TestHooks::counters();
  for (const Value& empty : empties) {
    EXPECT_TRUE(runtime.call(object, "isNull", {empty}).boolean());
    EXPECT_EQ(runtime.call(object, "lengthOf", {empty}).integer(), -1);
  }
  EXPECT_EQ(TestHooks::counters().stringsBuilt, start.stringsBuilt);
  EXPECT_FALSE(runtime.call(object, "isNull", {"x"}).boolean());
  Value echoed = runtime.call(object, "echo", {Value::nullString()});
  EXPECT_TRUE(echoed.isNullString());
  EXPECT_EQ(echoed.text(), "");
}

TEST_F(RuntimeTest, StringsAreReleasedExactlyOnce) {
  Object object = make(1);
  const Counters start = TestHooks::counters();
  for (int i = 0; i < 3; ++i) runtime.call(object, "echo", {"released"});
  const Counters end = TestHooks::counters();
  // Each call makes the argument and the handler makes its result; the runtime drops both.
  EXPECT_EQ(end.stringsBuilt - start.stringsBuilt, 6u);
  EXPECT_EQ(end.stringsAlive, start.stringsAlive);
}

TEST_F(RuntimeTest, MessageBoxesAreRecorded) {
  Object object = make(1);
  TestHooks::clearMessageBoxes();
  runtime.call(object, "alert", {"Hello there"});
  runtime.call(object, "alert", {Value::nullString()});
  EXPECT_THAT(TestHooks::messageBoxes(), ::testing::ElementsAre("Hello there", ""));
}

}  // namespace

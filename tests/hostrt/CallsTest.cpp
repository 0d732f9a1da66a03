// Calls through libffi: every value form through a handler in its own width, overloads and rows
// found by name, properties and constants, and C++ exceptions through libffi frames.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "tests/hostrt/RuntimeFixture.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"

namespace {

using namespace zqv::host;
using hostrt_test::RuntimeTest;

TEST_F(RuntimeTest, IntegerDoubleAndMixedArgumentsKeepTheirWidths) {
  Object object = make(1);
  EXPECT_EQ(runtime.call(object, "addOne", {41}).integer(), 42);
  EXPECT_EQ(runtime.call(object, "addOne", {-1}).integer(), 0);
  EXPECT_EQ(
      runtime.call(object, "addOne", {std::numeric_limits<std::int32_t>::max() - 1}).integer(),
      std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(runtime.call(object, "half", {3.0}).number(), 1.5);
  // An integer may stand for a double parameter.
  EXPECT_EQ(runtime.call(object, "half", {3}).number(), 1.5);
  // Integer, double, boolean and integer in one call: each argument lands in its own slot.
  EXPECT_EQ(runtime.call(object, "mix", {1, 0.5, true, 2}).number(), 2106.0);
  EXPECT_EQ(runtime.call(object, "mix", {1, 0.5, false, 2}).number(), 2006.0);
  EXPECT_EQ(runtime.callShared("HostTestValues", "sum", {40, 2}).integer(), 42);
}

TEST_F(RuntimeTest, BooleanResultsCountByTheirLowByte) {
  Object object = make(1);
  const struct {
    std::int32_t word;
    bool expected;
  } cases[] = {{0, false},      {1, true},    {0x100, false}, {0x101, true},
               {0xFF00, false}, {0x80, true}, {-256, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(runtime.call(object, "lowByteBoolean", {c.word}).boolean(), c.expected)
        << "word " << c.word;
  }
  // Booleans go to handlers as the words 1 and 0.
  EXPECT_EQ(runtime.call(object, "booleanWord", {true}).integer(), 1);
  EXPECT_EQ(runtime.call(object, "booleanWord", {false}).integer(), 0);
}

TEST_F(RuntimeTest, FolderItemAndObjectArguments) {
  Object object = make(7);
  Value item = runtime.call(object, "sameItem", {FolderItem{"/tmp/some file.aiff"}});
  EXPECT_EQ(item.folderItem().path, "/tmp/some file.aiff");

  Object other = make(33);
  EXPECT_EQ(runtime.call(object, "tagOf", {other}).integer(), 33);
  EXPECT_EQ(runtime.call(object, "tagOf", {Object()}).integer(), -100);
  EXPECT_THROW(runtime.call(object, "tagOf", {5}), HostError);
}

TEST_F(RuntimeTest, PropertiesAndConstants) {
  Object object = make(1);
  runtime.set(object, "tag", 12);
  EXPECT_EQ(runtime.get(object, "TAG").integer(), 12);
  EXPECT_EQ(runtime.call(object, "tag").integer(), 12);
  EXPECT_THROW(runtime.set(object, "tag", "twelve"), HostError);
  EXPECT_THROW(runtime.set(object, "sawZeroData", true), HostError);
  EXPECT_THROW(runtime.get(object, "noSuchProperty"), HostError);
  EXPECT_THROW(runtime.call(object, "noSuchMethod"), HostError);
  EXPECT_EQ(runtime.constant("HostTestValues", "answer"), 42);
  EXPECT_EQ(runtime.constant("HostTestValues", "Negative"), -7);
  EXPECT_THROW(runtime.constant("HostTestValues", "Missing"), HostError);
}

// A call finds its rows by name in any letter case; when no row takes the arguments, the error
// names every row of that name, in table order.
TEST_F(RuntimeTest, CallsFindTheirRowsByNameInAnyCase) {
  Object object = make(1);
  for (const char* name : {"addOne", "ADDONE", "addone", "AddOne"}) {
    EXPECT_EQ(runtime.call(object, name, {1}).integer(), 2) << name;
  }
  EXPECT_EQ(runtime.callShared("HostTestValues", "SUM", {1, 2}).integer(), 3);
  EXPECT_EQ(runtime.callShared("hosttestvalues", "Sum", {3, 4}).integer(), 7);

  auto messageOf = [](auto&& call) {
    try {
      call();
    } catch (const HostError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(messageOf([&] { runtime.call(object, "addOne", {"x"}); }),
            "no method \"addOne\" of HostTestValues takes (a string); declared: "
            "\"addOne(x as integer) as integer\"");
  EXPECT_EQ(messageOf([&] { runtime.call(object, "addOn", {1}); }),
            "HostTestValues has no method \"addOn\"");
  EXPECT_EQ(messageOf([&] { runtime.newObject("HostTestValues", {true}); }),
            "no constructor \"HostTestValues\" of HostTestValues takes (a boolean); declared: "
            "\"HostTestValues\" \"HostTestValues(tag as integer)\" "
            "\"hosttestvalues(name as STRING)\"");
  EXPECT_EQ(messageOf([&] { runtime.callShared("HostTestValues", "sum", {1}); }),
            "no class-level method \"sum\" of HostTestValues takes (an integer); declared: "
            "\"sum(a as integer, b as integer) as integer\"");
}

TEST_F(RuntimeTest, ACppExceptionFromAHandlerPassesThroughUnchanged) {
  Object object = make(1);
  for (int i = 0; i < 3; ++i) {
    try {
      runtime.call(object, "throwCpp", {"thrown by the handler"});
      FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "thrown by the handler");
    }
  }
  EXPECT_EQ(TestHooks::counters().stringsAlive, before.stringsAlive);
  // Nothing is left over from the unwound calls: a host exception still ends its own call.
  EXPECT_THROW(runtime.call(object, "raiseError", {"after"}), HostException);
  EXPECT_EQ(runtime.call(object, "addOne", {1}).integer(), 2);
}

}  // namespace

// Host objects: constructors chosen by argument kinds, and holds that keep an object alive.
#include <gtest/gtest.h>

#include <vector>

#include "tests/hostrt/RuntimeFixture.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"

namespace {

using namespace zqv::host;
using hostrt_test::RuntimeTest;

TEST_F(RuntimeTest, ConstructorsAreChosenByArgumentKinds) {
  const struct {
    std::vector<Value> args;
    std::int32_t tag;
  } cases[] = {
      {{}, -1},
      {{12}, 12},
      {{"abcd"}, 4},
      {{Value::nullString()}, -2},
  };
  for (const auto& c : cases) {
    Object object = runtime.newObject("hosttestvalues", c.args);
    EXPECT_EQ(runtime.get(object, "tag").integer(), c.tag);
    EXPECT_TRUE(runtime.get(object, "sawZeroData").boolean());
    EXPECT_EQ(runtime.get(object, "constructorRuns").integer(), 1);
    EXPECT_EQ(object.className(), "HostTestValues");
  }
  EXPECT_THROW(runtime.newObject("HostTestValues", {true}), HostError);
  EXPECT_THROW(runtime.newObject("HostTestValues", {1, 2}), HostError);
  EXPECT_THROW(runtime.newObject("NoSuchClass"), HostError);
  EXPECT_EQ(TestHooks::counters().objectsAlive, before.objectsAlive);
}

TEST_F(RuntimeTest, HoldsKeepAnObjectAliveUntilTheLastRelease) {
  const std::int32_t destroyedBefore =
      runtime.callShared("HostTestValues", "destroyedCount").integer();
  Object keeper = make(1);
  HostObject raw = nullptr;
  {
    Object object = make(2);
    raw = object.get();
    EXPECT_EQ(object.holdCount(), 1);
    runtime.call(keeper, "keep", {object});  // REALLockObject
    EXPECT_EQ(object.holdCount(), 2);
    Object copy = object;
    EXPECT_EQ(object.holdCount(), 3);
    Value self = runtime.call(object, "self");  // a held object handed over
    EXPECT_EQ(self.object(), object);
    EXPECT_EQ(object.holdCount(), 4);
  }
  // The plug-in's hold keeps it alive.
  EXPECT_EQ(runtime.callShared("HostTestValues", "destroyedCount").integer(), destroyedBefore);
  EXPECT_EQ(TestHooks::counters().objectsAlive, before.objectsAlive + 2);
  {
    Object again = Object::retain(raw);
    runtime.call(keeper, "release", {again});  // REALUnlockObject
    EXPECT_EQ(again.holdCount(), 1);
  }
  // The last release runs the destructor handler, then frees the object.
  EXPECT_EQ(runtime.callShared("HostTestValues", "destroyedCount").integer(), destroyedBefore + 1);
  EXPECT_EQ(TestHooks::counters().objectsAlive, before.objectsAlive + 1);

  // An object made by the plug-in with "PluginNewInstance" comes with the hold it hands over.
  Object made = runtime.callShared("HostTestValues", "make", {5}).object();
  EXPECT_EQ(made.holdCount(), 1);
  EXPECT_EQ(runtime.get(made, "tag").integer(), 5);
  made.reset();
  EXPECT_EQ(runtime.callShared("HostTestValues", "destroyedCount").integer(), destroyedBefore + 2);
  EXPECT_FALSE(runtime.callShared("HostTestValues", "makeMissing").object());
}

}  // namespace

// Test settings: a reset refuses while objects are alive.
#include <gtest/gtest.h>

#include "tests/hostrt/BundleCopy.h"
#include "tests/hostrt/RuntimeFixture.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"

namespace {

using namespace zqv::host;
using hostrt_test::kPlugins;

// Makes one object from a private copy of a plug-in and checks that a reset throws HostError until
// that handle is dropped.
TEST(RuntimeLoadTest, ResetRefusesWhileObjectsAreAlive) {
  Runtime& runtime = Runtime::instance();
  TestHooks::reset();
  runtime.loadPlugin(bundle_test::privateCopy(kPlugins + "HostTestValues.so"));
  Object object = runtime.newObject("HostTestValues");
  EXPECT_THROW(TestHooks::reset(), HostError);
  // Drops the one handle to the object, which the second reset needs.
  object.reset();
  EXPECT_NO_THROW(TestHooks::reset());
}

}  // namespace

// Bundles and registration: the offset of instance data written into the class record, load
// errors, a declaration that cannot be read, and the compact method table of an old host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/hostrt/BundleCopy.h"
#include "tests/hostrt/RuntimeFixture.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"

namespace {

using namespace zqv::host;
using hostrt_test::kPlugins;
using hostrt_test::RuntimeTest;
using ::testing::HasSubstr;

// Drives registration through the one shared Runtime and looks at what a load leaves behind: the
// class info found by name, or the text of the HostError. The first case gets its loaded bundle
// from the fixture. The others use no fixture, so they call TestHooks::reset() themselves before
// loading and cannot depend on an earlier case's classes.
TEST_F(RuntimeTest, InstanceDataLiesAtTheOffsetWrittenIntoTheRecord) {
  auto info = runtime.findClass("HostTestValues");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->record->dataOffset, info->dataOffset);
  EXPECT_NE(info->dataOffset, 0u);
  EXPECT_EQ(info->dataOffset % alignof(double), 0u);
  Object object = make(77);
  EXPECT_EQ(*object.data<std::int32_t>(), 77);
}

TEST(RuntimeLoadTest, LoadErrorsNameTheFile) {
  Runtime& runtime = Runtime::instance();
  TestHooks::reset();
  const std::string missing = kPlugins + "NoSuchBundle.so";
  try {
    runtime.loadPlugin(missing);
    FAIL() << "loaded";
  } catch (const HostError& error) {
    EXPECT_THAT(error.what(), HasSubstr(missing));
  }
  // This path reaches a second kind of failure, so the message has to name the entry point
  // REALPluginMain as well as the file.
  const std::string noEntry = kPlugins + "HostTestNoEntry.so";
  try {
    runtime.loadPlugin(noEntry);
    FAIL() << "loaded";
  } catch (const HostError& error) {
    EXPECT_THAT(error.what(), HasSubstr(noEntry));
    EXPECT_THAT(error.what(), HasSubstr("REALPluginMain"));
  }
}

TEST(RuntimeLoadTest, AnUnreadableDeclarationIsARegistrationErrorNamingClassAndRow) {
  Runtime& runtime = Runtime::instance();
  TestHooks::reset();
  // The path is kept because the message must name the very file given to loadPlugin, which is the
  // private copy.
  const std::string path = bundle_test::privateCopy(kPlugins + "HostTestBadDeclaration.so");
  try {
    runtime.loadPlugin(path);
    FAIL() << "loaded";
  } catch (const HostError& error) {
    EXPECT_THAT(error.what(), HasSubstr(path));
    EXPECT_THAT(error.what(), HasSubstr("\"HostTestBad\""));
    EXPECT_THAT(error.what(), HasSubstr("methods row 2 \"broken(x as ) as integer\""));
  }
  // The class before it was registered; the bad one was not.
  EXPECT_TRUE(runtime.findClass("HostTestGood"));
  EXPECT_FALSE(runtime.findClass("HostTestBad"));
}

TEST(RuntimeLoadTest, AnOldHostReadsTheCompactMethodTable) {
  Runtime& runtime = Runtime::instance();
  for (std::optional<double> version : {std::optional<double>(5.0), std::optional<double>()}) {
    TestHooks::reset();
    // The version goes in after the reset and before the load, because the form of the method
    // table is already settled in the class info once loadPlugin returns.
    TestHooks::setHostVersion(version);
    runtime.loadPlugin(bundle_test::privateCopy(kPlugins + "HostTestValues.so"));
    auto info = runtime.findClass("HostTestValues");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->compactMethods);
    EXPECT_EQ(info->methods[3].declaration, "tag as integer");
    EXPECT_TRUE(info->methods[3].hasSetter);
    // The object lives inside the loop body, so it is released before the next pass calls reset(),
    // which throws HostError while an object is alive.
    Object object = runtime.newObject("HostTestValues", {3});
    runtime.set(object, "tag", 4);
    // The setter stores 4, the getter reads it back and addOne gives 5, so getter, setter and
    // method rows are all exercised through the compact table.
    EXPECT_EQ(runtime.call(object, "addOne", {runtime.get(object, "tag")}).integer(), 5);
    EXPECT_EQ(runtime.callShared("HostTestValues", "sum", {1, 2}).integer(), 3);
  }
  TestHooks::reset();
}

}  // namespace

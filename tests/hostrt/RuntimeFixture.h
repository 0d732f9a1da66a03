// The fixture of the host runtime's tests that drive the test bundle HostTestValues: a fresh
// registration of a private copy of the bundle for each case, and at its end no object or host
// string left alive and no fault recorded.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/hostrt/BundleCopy.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"

namespace hostrt_test {

// Where the host runtime's test bundles are built.
inline const std::string kPlugins = std::string(ZQV_BUILD_DIR) + "/test-plugins/";

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zqv::host::TestHooks::reset();
    runtime.loadPlugin(bundle_test::privateCopy(kPlugins + "HostTestValues.so"));
    before = zqv::host::TestHooks::counters();
  }
  void TearDown() override {
    const zqv::host::Counters after = zqv::host::TestHooks::counters();
    EXPECT_EQ(after.objectsAlive, before.objectsAlive) << "an object was not released";
    EXPECT_EQ(after.stringsAlive, before.stringsAlive) << "a host string was not released";
    EXPECT_THAT(zqv::host::TestHooks::faults(), ::testing::IsEmpty());
  }
  zqv::host::Object make(std::int32_t tag) { return runtime.newObject("HostTestValues", {tag}); }

  zqv::host::Runtime& runtime = zqv::host::Runtime::instance();
  zqv::host::Counters before;
};

}  // namespace hostrt_test

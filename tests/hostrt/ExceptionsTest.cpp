// Host exceptions: one a plug-in raises ends the call with its exception object.
#include <gtest/gtest.h>

#include "tests/hostrt/RuntimeFixture.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"

namespace {

using namespace zqv::host;
using hostrt_test::RuntimeTest;

// Calls handlers that raise a host exception and catches it in C++ as a HostException, whose
// properties are read by name in any letter case.
TEST_F(RuntimeTest, ARaisedHostExceptionEndsTheCallWithItsObject) {
  Object object = make(1);
  try {
    runtime.call(object, "raiseError", {"boom"});
    FAIL() << "no exception";
  } catch (const HostException& error) {
    EXPECT_EQ(error.className(), "HostTestError");
    EXPECT_EQ(error.property("Message"), "boom");
    EXPECT_EQ(error.property("reason"), "raised on purpose");
    EXPECT_STREQ(error.what(), "boom");
    EXPECT_EQ(error.object().holdCount(), 1) << "only the exception holds it";
  }
  EXPECT_THROW(runtime.call(object, "raiseAndAnswer"), HostException);
  // An ordinary call on the same object shows that the raised exception does not stay pending and
  // end the next call too.
  EXPECT_EQ(runtime.call(object, "addOne", {1}).integer(), 2);
}

}  // namespace

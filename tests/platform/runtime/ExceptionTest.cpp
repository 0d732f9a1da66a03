// Raising and matching platform exceptions.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "zqv/foundation.h"
#include "zqv/objc.h"

namespace {

using namespace zqv::rt;

// Throws platform objects and C++ exceptions and checks what arrives at the catch site. The guard
// template runs a body, reports an NSException as a value and lets other exceptions travel on.
// Tests that make autoreleased objects declare a PoolScope first, so those objects last until the
// end of the body. Thrown keeps a count on the object it carries, which the tests observe through
// retain counts.
class PoolScope {
 public:
  PoolScope() : pool_(newObject(lookUpClass("NSAutoreleasePool"))) {}
  ~PoolScope() { release(pool_); }

 private:
  id pool_;
};

// What a guard does: NSException and its subclasses are handled, anything else passes.
enum class Caught { kNSException, kOther, kNothing };
template <class F>
Caught guard(F body, std::string* name = nullptr, std::string* reason = nullptr) {
  try {
    body();
    return Caught::kNothing;
  } catch (const Thrown& thrown) {
    // A bare throw sends on the exception already in flight, so the outer handler sees the same
    // object. C++ exceptions never enter this handler.
    if (!isKindOf(thrown.object, lookUpClass("NSException"))) throw;
    // The texts are copied out here, while thrown still holds the object; the strings stay valid
    // after it is gone.
    if (name) *name = toUTF8(send<id>(thrown.object, sel("name")));
    if (reason) *reason = toUTF8(send<id>(thrown.object, sel("reason")));
    return Caught::kNSException;
  }
}

TEST(Exception, NSExceptionCarriesNameReasonUserInfo) {
  PoolScope pool;
  id info = newObject(lookUpClass("NSObject"));
  // The percent sign checks that the reason is kept as plain text and not read as a format.
  id e = send<id, id, id, id>(lookUpClass("NSException"), sel("exceptionWithName:reason:userInfo:"),
                              stringWithUTF8("TestName"), stringWithUTF8("100% wrong"), info);
  EXPECT_EQ(toUTF8(send<id>(e, sel("name"))), "TestName");
  EXPECT_EQ(toUTF8(send<id>(e, sel("reason"))), "100% wrong");
  EXPECT_EQ(send<id>(e, sel("userInfo")), info);
  std::string name, reason;
  EXPECT_EQ(guard([&] { send<void>(e, sel("raise")); }, &name, &reason), Caught::kNSException);
  EXPECT_EQ(name, "TestName");
  EXPECT_EQ(reason, "100% wrong");
  release(info);
}

TEST(Exception, RaiseExceptionWithNilReason) {
  PoolScope pool;
  try {
    // A null reason arrives as a nil object, not as an empty string.
    raiseException("Plain", nullptr);
  } catch (const Thrown& thrown) {
    EXPECT_EQ(send<id>(thrown.object, sel("reason")), nil);
    EXPECT_EQ(toUTF8(send<id>(thrown.object, sel("name"))), "Plain");
    EXPECT_EQ(send<id>(thrown.object, sel("userInfo")), nil);
  }
}

TEST(Exception, SubclassMatchesOtherObjectsPassThrough) {
  PoolScope pool;
  // The subclass adds nothing of its own, so both its creation method and the match in guard rely
  // on inheritance.
  Class sub = allocateClassPair(lookUpClass("NSException"), "TestSubException");
  registerClassPair(sub);
  id e = send<id, id, id, id>(sub, sel("exceptionWithName:reason:userInfo:"),
                              stringWithUTF8("SubName"), stringWithUTF8("sub"), nil);
  std::string name;
  EXPECT_EQ(guard([&] { raise(e); }, &name), Caught::kNSException);
  EXPECT_EQ(name, "SubName");

  // A platform object that is no exception leaves the guard as the same object.
  id other = newObject(lookUpClass("NSObject"));
  try {
    guard([&] { raise(other); });
    FAIL();
  } catch (const Thrown& thrown) {
    EXPECT_EQ(thrown.object, other);
  }
  EXPECT_EQ(retainCount(other), 1u);  // the hold of the exception in flight is gone
  release(other);

  // A C++ exception passes unchanged.
  EXPECT_THROW(guard([] { throw std::runtime_error("c++"); }), std::runtime_error);
}

TEST(Exception, ThrownHoldsItsObject) {
  id object = newObject(lookUpClass("NSObject"));
  {
    Thrown a(object);
    EXPECT_EQ(retainCount(object), 2u);
    // Copying takes a count of its own: 1 from newObject, 2 with a, 3 with b. The end of the block
    // gives both back.
    Thrown b(a);
    EXPECT_EQ(retainCount(object), 3u);
  }
  EXPECT_EQ(retainCount(object), 1u);
  release(object);
}

TEST(Exception, UncaughtHandlerIsStored) {
  auto handler = +[](id) {};
  // The handler is shared by the process, so the earlier one is saved here and put back at the
  // end.
  NSUncaughtExceptionHandler* before = NSGetUncaughtExceptionHandler();
  NSSetUncaughtExceptionHandler(handler);
  EXPECT_EQ(NSGetUncaughtExceptionHandler(), handler);
  EXPECT_EQ(uncaughtExceptionHandler(), handler);
  NSSetUncaughtExceptionHandler(before);
}

}  // namespace

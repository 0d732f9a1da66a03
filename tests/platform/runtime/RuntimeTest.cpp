// Classes defined at run time, sends along the superclass chain, method replacement and removal,
// and the recording of sends.
#include <gtest/gtest.h>

#include <string>

#include "zqv/foundation.h"
#include "zqv/objc.h"
#include "zqv/testing/platform_testing.h"

namespace {

using namespace zqv::rt;
namespace testing_ = zqv::platform::testing;

// A pool for the autoreleased results of the test body.
class PoolScope {
 public:
  // The new pool becomes the thread's current one, so whatever the test autoreleases afterwards
  // stays alive until the destructor releases the pool. Tests declare it first, so it is destroyed
  // after their other locals.
  PoolScope() : pool_(newObject(lookUpClass("NSAutoreleasePool"))) {}
  ~PoolScope() { release(pool_); }

 private:
  id pool_;
};

// A subclass of NSObject with one instance variable and a dealloc of its own, as the plug-in
// defines its own subclass of a platform class.
struct Counter {
  // Shared by the tests in the process and not reset, so each test compares it with a value it
  // read beforehand.
  static inline int deallocs = 0;
  // Holds -1 until cls() has built the class. getValue and setValue read it unchecked, so cls()
  // must have run before either of them.
  static inline std::ptrdiff_t valueOffset = -1;
  static Class cls() {
    // Runs once, on the first call: the name can be registered a single time, and a second
    // allocateClassPair for it would answer nil.
    static Class c = [] {
      Class k = allocateClassPair(lookUpClass("NSObject"), "TestCounter");
      EXPECT_NE(k, nil);
      EXPECT_TRUE(addIvar(k, "value", sizeof(int), alignof(int), "i"));
      // A second variable of the same name is refused, and so is a second method further down:
      // addMethod does not overwrite, which is what replaceMethod is for.
      EXPECT_FALSE(addIvar(k, "value", sizeof(int), alignof(int), "i"));
      EXPECT_TRUE(addMethod(k, sel("value"), reinterpret_cast<IMP>(&getValue), "i@:"));
      EXPECT_TRUE(addMethod(k, sel("setValue:"), reinterpret_cast<IMP>(&setValue), "v@:i"));
      EXPECT_TRUE(addMethod(k, sel("dealloc"), reinterpret_cast<IMP>(&dealloc), "v@:"));
      EXPECT_TRUE(addMethod(k, sel("description"), reinterpret_cast<IMP>(&description), "@@:"));
      EXPECT_FALSE(addMethod(k, sel("value"), reinterpret_cast<IMP>(&getValue), "i@:"));
      EXPECT_TRUE(addMethod(metaclass(k), sel("counterWithValue:"),
                            reinterpret_cast<IMP>(&withValue), "@@:i"));
      EXPECT_EQ(lookUpClass("TestCounter"), nil);  // not before registration
      registerClassPair(k);
      valueOffset = ivarOffset(k, "value");
      return k;
    }();
    return c;
  }
  static int getValue(id self, SEL) { return ivar<int>(self, valueOffset); }
  static void setValue(id self, SEL, int v) { ivar<int>(self, valueOffset) = v; }
  static void dealloc(id self, SEL) {
    ++deallocs;
    // Names cls() rather than the class of self. For an instance of a subclass such as
    // TestCounterSub, starting above the object's own class would find this same method again and
    // recurse without end. It comes last because self is gone afterwards.
    sendSuper<void>(cls(), self, sel("dealloc"));
  }
  static id description(id self, SEL) {
    // getValue is called directly, not sent, and ignores its selector, so nullptr will do.
    return NSStringWithFormat(makeStringLiteral("Counter %d"), getValue(self, nullptr));
  }
  static id withValue(id self, SEL, int v) {
    // In a class method self is the class that received the message, so a subclass that inherits
    // this method gets an instance of its own class.
    id object = newObject(reinterpret_cast<Class>(self));
    send<void, int>(object, sel("setValue:"), v);
    // Hands the one reference from newObject to the current pool. Callers need a pool in place and
    // must not release the result themselves.
    return autorelease(object);
  }
  static id makeStringLiteral(const char* text) { return stringWithUTF8(text); }
};

TEST(Runtime, ClassRegistryAndLayout) {
  Class object = lookUpClass("NSObject");
  ASSERT_NE(object, nil);
  EXPECT_EQ(lookUpClass("NoSuchClass"), nil);
  EXPECT_EQ(lookUpClass(nullptr), nil);
  Class counter = Counter::cls();
  EXPECT_EQ(lookUpClass("TestCounter"), counter);
  EXPECT_EQ(allocateClassPair(object, "TestCounter"), nil);  // name taken
  EXPECT_EQ(superclass(counter), object);
  EXPECT_STREQ(className(counter), "TestCounter");
  EXPECT_STREQ(ivarTypes(counter, "value"), "i");
  EXPECT_EQ(ivarOffset(counter, "missing"), -1);
  EXPECT_GE(Counter::valueOffset, static_cast<std::ptrdiff_t>(sizeof(void*)));
  // The size must cover the variable's end: an int of 4 bytes at offset 8 needs at least 12.
  EXPECT_GE(instanceSize(counter), static_cast<std::size_t>(Counter::valueOffset) + sizeof(int));
  // Metaclasses: class methods live on the metaclass; every metaclass is an instance of the
  // root metaclass, and the root metaclass inherits from the root class.
  EXPECT_EQ(getClass(asObject(counter)), metaclass(counter));
  // Metaclasses follow the same superclass chain as their classes, which is how class methods are
  // inherited.
  EXPECT_EQ(superclass(metaclass(counter)), metaclass(object));
  EXPECT_EQ(superclass(metaclass(object)), object);
  EXPECT_EQ(getClass(asObject(metaclass(counter))), metaclass(object));
  EXPECT_FALSE(addIvar(counter, "late", 4, 4, "i"));  // registered already

  // Hiding affects only the lookup by name; the class itself stays registered and `counter` stays
  // usable. It has to be undone here, since the registry is shared with the other tests.
  testing_::hideClass("TestCounter", true);
  EXPECT_EQ(lookUpClass("TestCounter"), nil);
  testing_::hideClass("TestCounter", false);
  EXPECT_EQ(lookUpClass("TestCounter"), counter);
}

TEST(Runtime, SelectorsAreInterned) {
  // A separate buffer with the same characters, so equality below shows that selectors are matched
  // by content and not by the address of the text.
  std::string name = "some:selector:";
  EXPECT_EQ(sel("some:selector:"), registerName(name.c_str()));
  EXPECT_NE(sel("some:selector:"), sel("some:selector"));
  EXPECT_STREQ(selName(sel("some:selector:")), "some:selector:");
}

TEST(Runtime, InstanceLifecycleAndRootMethods) {
  PoolScope pool;
  Class counter = Counter::cls();
  int before = Counter::deallocs;
  id c = send<id>(counter, sel("alloc"));
  EXPECT_EQ(send<int>(c, sel("value")), 0);  // zero-filled
  c = send<id>(c, sel("init"));
  send<void, int>(c, sel("setValue:"), 42);
  EXPECT_EQ(send<int>(c, sel("value")), 42);
  EXPECT_EQ(retainCount(c), 1u);
  EXPECT_EQ(retain(c), c);
  EXPECT_EQ(retainCount(c), 2u);
  release(c);
  EXPECT_EQ(Counter::deallocs, before);
  EXPECT_EQ(send<Class>(c, sel("class")), counter);
  EXPECT_EQ(send<Class>(counter, sel("class")), counter);
  EXPECT_EQ(send<BOOL>(c, sel("respondsToSelector:"), sel("setValue:")), YES);
  EXPECT_EQ(send<BOOL>(c, sel("respondsToSelector:"), sel("missing")), NO);
  // A class object answers for its class methods: the factory on the metaclass counts, the
  // instance method setValue: does not.
  EXPECT_EQ(send<BOOL>(counter, sel("respondsToSelector:"), sel("counterWithValue:")), YES);
  EXPECT_EQ(send<BOOL>(counter, sel("respondsToSelector:"), sel("setValue:")), NO);
  EXPECT_EQ(send<BOOL>(c, sel("isKindOfClass:"), lookUpClass("NSObject")), YES);
  EXPECT_EQ(send<BOOL>(c, sel("isKindOfClass:"), lookUpClass("NSString")), NO);
  EXPECT_EQ(send<BOOL>(c, sel("isEqual:"), c), YES);
  EXPECT_EQ(describe(c), "Counter 42");
  release(c);
  EXPECT_EQ(Counter::deallocs, before + 1);

  // Autoreleased by the factory, so there is no release here; the pool lets it go at the end of
  // the scope.
  id made = send<id, int>(counter, sel("counterWithValue:"), 7);
  EXPECT_EQ(send<int>(made, sel("value")), 7);

  // The root description names the class and the address.
  id plain = newObject(lookUpClass("NSObject"));
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(describe(plain).rfind("<NSObject: 0x", 0), 0u) << describe(plain);
  release(plain);
  EXPECT_EQ(describe(nil), "(null)");
  EXPECT_EQ(describe(asObject(counter)), "TestCounter");
}

// A subclass inherits class methods through its metaclass; a class method that overrides one
// reaches the superclass's through a super send.
TEST(Runtime, ClassMethodsInheritAndSuperSends) {
  PoolScope pool;
  // Static so that the capture-free lambda below can name it, as a lambda with captures would not
  // convert to a function pointer. `make` reads it only when sent, after it has been assigned.
  static Class sub = [] {
    Class k = allocateClassPair(Counter::cls(), "TestCounterSub");
    auto make = +[](id self, SEL cmd, int v) -> id {
      // The search starts above `sub` while self stays `sub`. Sent 4, this passes 40 on to
      // Counter::withValue, which creates the object from self and therefore makes a
      // TestCounterSub.
      id made = sendSuper<id, int>(sub, self, cmd, v * 10);
      return made;
    };
    addMethod(metaclass(k), sel("counterWithValue:"), reinterpret_cast<IMP>(make), "@@:i");
    registerClassPair(k);
    return k;
  }();
  id made = send<id, int>(sub, sel("counterWithValue:"), 4);
  EXPECT_EQ(getClass(made), sub);  // the inherited +alloc runs on the receiving class
  EXPECT_EQ(send<int>(made, sel("value")), 40);
  id viaNew = send<id>(sub, sel("new"));
  EXPECT_EQ(getClass(viaNew), sub);
  EXPECT_TRUE(isKindOf(viaNew, Counter::cls()));
  release(viaNew);
  EXPECT_EQ(send<std::uintptr_t>(sub, sel("retainCount")), UINTPTR_MAX);
  release(asObject(sub));  // class objects are never freed
  EXPECT_EQ(lookUpClass("TestCounterSub"), sub);
}

TEST(Runtime, NilReceiverAnswersZero) {
  // No implementation is resolved for nil, and the sends below give the zero of their return type,
  // whether integer, pointer or floating point.
  EXPECT_EQ(resolveSend(nil, sel("anything")), nullptr);
  EXPECT_EQ(send<int>(nil, sel("value")), 0);
  EXPECT_EQ(send<id>(nil, sel("description")), nil);
  EXPECT_EQ(send<double>(nil, sel("doubleValue")), 0.0);
  release(nil);
  EXPECT_EQ(retain(nil), nil);
}

TEST(Runtime, UnrecognizedSelectorRaises) {
  PoolScope pool;
  id c = newObject(Counter::cls());
  try {
    send<void>(c, sel("noSuchMessage"));
    FAIL() << "no exception";
  } catch (const Thrown& t) {
    ASSERT_TRUE(isKindOf(t.object, lookUpClass("NSException")));
    EXPECT_EQ(toUTF8(send<id>(t.object, sel("name"))), "NSInvalidArgumentException");
    EXPECT_NE(toUTF8(send<id>(t.object, sel("reason"))).find("noSuchMessage"), std::string::npos);
  }
  // An unknown selector raises for a class object as receiver too.
  EXPECT_THROW(send<void>(Counter::cls(), sel("noSuchClassMessage")), Thrown);
  release(c);
}

// Replacing a method takes effect at once for existing instances, also through caches already
// filled; removing a subclass's method lets the superclass's show through.
TEST(Runtime, ReplaceAndRemoveMethods) {
  PoolScope pool;
  Class base = allocateClassPair(lookUpClass("NSObject"), "TestReplaceBase");
  auto one = +[](id, SEL) -> int { return 1; };
  auto two = +[](id, SEL) -> int { return 2; };
  auto three = +[](id, SEL) -> int { return 3; };
  addMethod(base, sel("number"), reinterpret_cast<IMP>(one), "i@:");
  registerClassPair(base);
  Class derived = allocateClassPair(base, "TestReplaceDerived");
  registerClassPair(derived);
  id d = newObject(derived);
  // Derived has no method of its own, so this finds the base's. The replacement below must then
  // reach a lookup that has already been made.
  EXPECT_EQ(send<int>(d, sel("number")), 1);
  EXPECT_EQ(findMethod(derived, sel("number")), reinterpret_cast<IMP>(one));

  EXPECT_EQ(replaceMethod(base, sel("number"), reinterpret_cast<IMP>(two), "i@:"),
            reinterpret_cast<IMP>(one));
  EXPECT_EQ(send<int>(d, sel("number")), 2);
  // Answers nullptr although the base has the method: only an implementation that the class itself
  // held counts as replaced. The base's stays untouched and shows again once this one is removed.
  EXPECT_EQ(replaceMethod(derived, sel("number"), reinterpret_cast<IMP>(three), "i@:"), nullptr);
  EXPECT_EQ(send<int>(d, sel("number")), 3);
  removeMethod(derived, sel("number"));
  EXPECT_EQ(send<int>(d, sel("number")), 2);
  removeMethod(base, sel("number"));
  EXPECT_FALSE(instancesRespond(derived, sel("number")));
  EXPECT_EQ(send<BOOL>(d, sel("respondsToSelector:"), sel("number")), NO);
  EXPECT_THROW(send<int>(d, sel("number")), Thrown);

  // A platform method replaced by a test and put back.
  Class object = lookUpClass("NSObject");
  // Kept so that it can be put back: NSObject is the root of the other classes here, and a changed
  // hash would reach beyond this test.
  IMP original = findMethod(object, sel("hash"));
  auto fixed = +[](id, SEL) -> std::uintptr_t { return 99; };
  IMP previous = replaceMethod(object, sel("hash"), reinterpret_cast<IMP>(fixed), "I@:");
  EXPECT_EQ(previous, original);
  EXPECT_EQ(send<std::uintptr_t>(d, sel("hash")), 99u);
  replaceMethod(object, sel("hash"), original, "I@:");
  // The original is in force again: the root hash is the object's address.
  EXPECT_EQ(send<std::uintptr_t>(d, sel("hash")), reinterpret_cast<std::uintptr_t>(d));
  EXPECT_STREQ(methodTypes(object, sel("hash")), "I@:");
  release(d);
}

TEST(Runtime, RecordingShowsEverySendOnce) {
  Class counter = Counter::cls();
  // Created before the recording starts, so its alloc and init are not among the messages and
  // retain comes first. The count then goes 1, 2, 1, 0, with dealloc at the second release.
  id c = newObject(counter);
  testing_::startRecording();
  retain(c);
  release(c);
  send<int>(nil, sel("value"));
  release(c);  // the last release sends dealloc, which sends dealloc to super
  testing_::stopRecording();
  send<int>(nil, sel("notRecorded"));

  EXPECT_EQ(testing_::countSent("TestCounter", "release"), 2u);
  EXPECT_EQ(testing_::countSent("TestCounter", "retain"), 1u);
  EXPECT_EQ(testing_::countSent("nil", "value"), 1u);
  EXPECT_EQ(testing_::countSent("", "notRecorded"), 0u);
  auto messages = testing_::recordedMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].receiverClass, "TestCounter");
  EXPECT_FALSE(messages[0].toClass);
  EXPECT_EQ(messages[0].selector, "retain");

  testing_::startRecording();  // starting again clears
  EXPECT_TRUE(testing_::recordedMessages().empty());
  // newObject sends alloc to the class and init to the instance, which makes the two messages
  // expected below. Recording stops before the release, which would otherwise add more.
  id made = newObject(counter);
  testing_::stopRecording();
  messages = testing_::recordedMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].toClass);
  EXPECT_EQ(messages[0].receiverClass, "TestCounter");
  EXPECT_EQ(messages[0].selector, "alloc");
  EXPECT_EQ(messages[1].selector, "init");
  release(made);
}

}  // namespace

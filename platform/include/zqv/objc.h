// The platform's object runtime: classes looked up by name, classes defined at run time,
// interned selectors, typed message sends, reference counts, autorelease pools and
// platform exceptions.
//
// Every platform object starts with a pointer to its class. A class is itself an object whose
// class is its metaclass, so class messages are ordinary sends to the class object. Methods are
// C functions of the form `R imp(id self, SEL _cmd, Args...)`, kept per class under their
// selector and found along the superclass chain.
//
// Messages to nil do nothing and answer zero of the result type, as callers of the platform
// expect. A message that no class in the chain implements raises an `NSException` named
// "NSInvalidArgumentException".
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "zqv/export.h"

extern "C" {
typedef struct zqv_object* id;
typedef struct zqv_class* Class;
typedef const struct zqv_selector* SEL;
typedef void (*IMP)(void);
typedef signed char BOOL;
}

#ifndef YES
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#endif
#ifndef nil
#define nil nullptr
#endif

namespace zqv::rt {

// ---- Classes -------------------------------------------------------------------------------

// The class registered under `name`, or nil when there is none or a test has hidden it.
ZQV_PLATFORM_API Class lookUpClass(const char* name);

// Starts the definition of a class `name` with superclass `superclass`. Answers nil when a
// class of that name exists already. The class can be given instance variables and methods
// until `registerClassPair`, after which it can be looked up and instantiated.
ZQV_PLATFORM_API Class allocateClassPair(Class superclass, const char* name);
// Adds an instance variable of `size` bytes aligned to `alignment` with the type encoding
// `types`. Only before `registerClassPair`. False when the name is taken or the class is
// registered.
ZQV_PLATFORM_API bool addIvar(Class cls, const char* name, std::size_t size, std::size_t alignment,
                              const char* types);
// Adds an instance method (or, given a metaclass, a class method). False when the class
// itself already has a method for the selector.
ZQV_PLATFORM_API bool addMethod(Class cls, SEL sel, IMP imp, const char* types);
ZQV_PLATFORM_API void registerClassPair(Class cls);

ZQV_PLATFORM_API Class getClass(id object);  // the class of an object; nil for nil
ZQV_PLATFORM_API Class metaclass(Class cls);
ZQV_PLATFORM_API Class superclass(Class cls);
ZQV_PLATFORM_API const char* className(Class cls);
ZQV_PLATFORM_API std::size_t instanceSize(Class cls);
// True when `object` is an instance of `cls` or of a subclass of it. False for nil.
ZQV_PLATFORM_API bool isKindOf(id object, Class cls);
// The class of a class object viewed as an object.
inline id asObject(Class cls) { return reinterpret_cast<id>(cls); }

// The byte offset of an instance variable inside every instance of `cls`, or -1.
ZQV_PLATFORM_API std::ptrdiff_t ivarOffset(Class cls, const char* name);
// The type encoding an instance variable was declared with, or null.
ZQV_PLATFORM_API const char* ivarTypes(Class cls, const char* name);
template <class T>
T& ivar(id object, std::ptrdiff_t offset) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(object) + offset);
}

// ---- Selectors and methods -----------------------------------------------------------------

// The interned selector for `name`: the same name always gives the same selector.
ZQV_PLATFORM_API SEL registerName(const char* name);
inline SEL sel(const char* name) { return registerName(name); }
ZQV_PLATFORM_API const char* selName(SEL sel);

// The implementation that a message `sel` sent to an instance of `cls` runs, searching the
// superclass chain; null when there is none. Does not record the send.
ZQV_PLATFORM_API IMP findMethod(Class cls, SEL sel);
// The type encoding of that implementation, or null.
ZQV_PLATFORM_API const char* methodTypes(Class cls, SEL sel);
// True when instances of `cls` implement `sel` (the platform's own answer, before any
// override of `respondsToSelector:`).
ZQV_PLATFORM_API bool instancesRespond(Class cls, SEL sel);

// Puts `imp` in place as `cls`'s own method for `sel` and answers the previous one of the
// class itself (null if it had none). Also used by tests to replace a platform method.
ZQV_PLATFORM_API IMP replaceMethod(Class cls, SEL sel, IMP imp, const char* types);
// Takes `cls`'s own method for `sel` away (the superclass's one, if any, shows through).
ZQV_PLATFORM_API void removeMethod(Class cls, SEL sel);

// The implementation to run for a send of `sel` to `self`: records the send when a test
// records, and raises "NSInvalidArgumentException" when nothing implements it. Null only for
// a nil receiver.
ZQV_PLATFORM_API IMP resolveSend(id self, SEL sel);
// The same for a send to the superclass implementation: the search starts at the superclass
// of `cls`, the class whose method makes the call.
ZQV_PLATFORM_API IMP resolveSendSuper(Class cls, id self, SEL sel);

// A typed message send. `R` is the result type; the arguments keep the types given.
template <class R = void, class... A>
R send(id self, SEL op, A... args) {
  IMP imp = resolveSend(self, op);
  if (imp == nullptr) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return R{};
    }
  }
  return reinterpret_cast<R (*)(id, SEL, A...)>(imp)(self, op, args...);
}
template <class R = void, class... A>
R send(Class self, SEL op, A... args) {
  return send<R, A...>(asObject(self), op, args...);
}
// A send to a literal nil (neither an object nor a class): does nothing and answers zero.
template <class R = void, class... A>
R send(std::nullptr_t, SEL op, A... args) {
  return send<R, A...>(static_cast<id>(nullptr), op, args...);
}
// Sends `op` to `self` with the implementation of the superclass of `cls`.
template <class R = void, class... A>
R sendSuper(Class cls, id self, SEL op, A... args) {
  IMP imp = resolveSendSuper(cls, self, op);
  if (imp == nullptr) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return R{};
    }
  }
  return reinterpret_cast<R (*)(id, SEL, A...)>(imp)(self, op, args...);
}

// ---- Reference counts ------------------------------------------------------------------------

// Shorthands for the messages `retain`, `release` and `autorelease` (they are real sends, so
// tests see them). Each accepts nil.
ZQV_PLATFORM_API id retain(id object);
ZQV_PLATFORM_API void release(id object);
ZQV_PLATFORM_API id autorelease(id object);
// The current count, for tests and diagnostics.
ZQV_PLATFORM_API std::uint32_t retainCount(id object);
// `alloc` then `init` on a class.
ZQV_PLATFORM_API id newObject(Class cls);

// ---- Exceptions -------------------------------------------------------------------------------

// What a platform raise throws: the raised object itself. It is thrown by value and caught
// by reference; `object` keeps one retain while the exception is in flight.
struct ZQV_PLATFORM_API Thrown {
  explicit Thrown(id object);
  Thrown(const Thrown& other);
  Thrown& operator=(const Thrown&) = delete;
  ~Thrown();
  id object;
};

// Throws `object` (any platform object) as a platform exception.
[[noreturn]] ZQV_PLATFORM_API void raise(id object);
// Makes an NSException with the given name, reason (either may be null for nil) and user
// info and raises it.
[[noreturn]] ZQV_PLATFORM_API void raiseException(const char* name, const char* reason,
                                                  id userInfo = nil);

// The platform's handler for exceptions that nobody catches (set by
// NSSetUncaughtExceptionHandler); the event loop calls it for an NSException that escapes a
// timer or posted work.
typedef void NSUncaughtExceptionHandler(id exception);
ZQV_PLATFORM_API NSUncaughtExceptionHandler* uncaughtExceptionHandler();

}  // namespace zqv::rt

extern "C" {
ZQV_PLATFORM_API void NSSetUncaughtExceptionHandler(zqv::rt::NSUncaughtExceptionHandler* handler);
ZQV_PLATFORM_API zqv::rt::NSUncaughtExceptionHandler* NSGetUncaughtExceptionHandler(void);
}

// The object runtime's own layout of objects and classes, shared by the platform's parts that
// define classes in C++ (the root classes and Foundation). Nothing outside the platform's shared
// library sees these definitions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "zqv/objc.h"

// Every object starts with its class and its reference count. A class object has the same
// start, so that class objects are ordinary receivers; their count is never used.
struct zqv_object {
  Class isa;
  std::atomic<std::uint32_t> refs;
};

struct zqv_selector {
  const char* name;
};

namespace zqv::rt::internal {

struct Method {
  IMP imp;
  std::string types;
};

struct Ivar {
  std::string name;
  std::string types;
  std::ptrdiff_t offset;
  std::size_t size;
};

// One entry of a method cache: the selector is written last (with release order), so that a
// reader that sees the selector also sees its implementation.
struct CacheEntry {
  std::atomic<SEL> sel;
  std::atomic<IMP> imp;
};

// An open-addressing table from selector to implementation. Entries are only ever added to a
// table in place; a fuller table replaces it, and a replaced table stays allocated so that a
// reader that still holds it reads valid memory.
struct MethodCache {
  std::uint32_t mask;   // capacity - 1; the capacity is a power of two
  std::uint32_t count;  // entries in use (written under the runtime lock)
  bool shared;          // the shared empty table: never written to
  CacheEntry entries[1];
};

}  // namespace zqv::rt::internal

struct zqv_class : zqv_object {
  Class super;
  std::string name;
  bool isMeta = false;
  bool registered = false;
  std::size_t instanceSize = 0;
  std::size_t instanceAlignment = alignof(std::max_align_t);
  std::vector<zqv::rt::internal::Ivar> ivars;
  // The class's own methods, guarded by the runtime lock.
  std::unordered_map<SEL, zqv::rt::internal::Method> methods;
  // Lookups along the superclass chain, read without a lock.
  std::atomic<zqv::rt::internal::MethodCache*> cache;
};

namespace zqv::rt::internal {

// The implementation that instances of `cls` run for `sel`, through the method cache; null when
// none. What findMethod and instancesRespond answer, as a direct call inside the library.
IMP methodFor(Class cls, SEL sel);

// Runs the registered class setups once (see internal/ClassSetup.h). Called at the first class
// lookup or definition; a call from inside a setup function returns at once.
void ensureClassSetup();

// The root classes, defined by the runtime itself before any registered setup runs.
extern Class gNSObject;
extern Class gNSException;
extern Class gNSAutoreleasePool;

// Defines and registers a class with the given instance variables' total extra size, for the
// platform's own C++ classes: answers the class, ready for addMethod on it and its metaclass.
Class defineClass(Class superclass, const char* name, std::size_t extraSize = 0,
                  std::size_t extraAlignment = alignof(std::max_align_t));
// The byte offset at which a class defined by defineClass keeps its extra storage.
std::size_t extraOffset(Class cls);

// Adds a method given a function of any matching signature.
template <class F>
void method(Class cls, const char* selector, F* fn, const char* types) {
  addMethod(cls, registerName(selector), reinterpret_cast<IMP>(fn), types);
}
template <class F>
void classMethod(Class cls, const char* selector, F* fn, const char* types) {
  addMethod(metaclass(cls), registerName(selector), reinterpret_cast<IMP>(fn), types);
}

// Allocates a zero-filled instance of `cls` with a count of 1 (what +alloc does). `trailing`
// more bytes, left as they are, follow from trailingOffset(cls) on, in the same allocation.
id allocInstance(Class cls, std::size_t trailing = 0);
// Keeps only the first `trailing` trailing bytes of an instance that nobody else has seen yet,
// giving the rest back. Answers the instance, which may have moved.
id shrinkInstance(id object, std::size_t trailing);
// Frees an instance's memory (what -[NSObject dealloc] does at the end).
void freeInstance(id object);

// Where the trailing bytes of an instance of `cls` start: after its instance variables.
inline std::size_t trailingOffset(Class cls) {
  return (cls->instanceSize + 7) & ~static_cast<std::size_t>(7);
}

inline bool isClassObject(id object) { return object != nullptr && object->isa->isMeta; }

// Extra storage of a platform-defined object, viewed as T.
template <class T>
T* storage(id object, std::size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(object) + offset);
}

}  // namespace zqv::rt::internal

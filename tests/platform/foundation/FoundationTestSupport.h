// Small helpers for the Foundation tests.
#pragma once

#include <string>

#include "zqv/foundation.h"
#include "zqv/objc.h"

namespace zqv::testsupport {

// A pool for the autoreleased results of a test body.
class PoolScope {
 public:
  PoolScope() : pool_(rt::newObject(rt::lookUpClass("NSAutoreleasePool"))) {}
  ~PoolScope() { rt::release(pool_); }
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;

 private:
  id pool_;
};

// Owns one count of a CF object.
class Owned {
 public:
  explicit Owned(id object = nil) : object_(object) {}
  ~Owned() { rt::release(object_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  id get() const { return object_; }
  explicit operator bool() const { return object_ != nil; }

 private:
  id object_;
};

}  // namespace zqv::testsupport

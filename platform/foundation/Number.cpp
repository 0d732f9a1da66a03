// NSNumber: an integer, a floating-point value or a boolean.
#include <cmath>
#include <cstdio>

#include "foundation/Foundation.h"

namespace zqv::fnd {

// Gives NSNumber its storage, its methods and its registration. makeNumber writes a NumberData
// into the instance at gNumberOffset, and the methods only read it, using its kind to choose
// between the integer and the floating-point member. defineNumberClass has to run first, since it
// sets the class and the offset that the rest relies on.
Class gNSNumber = nullptr;

namespace {

using rt::internal::storage;

enum class Kind : int { kInteger, kDouble, kBool };
// For kInteger and kBool the value is in integer; for kDouble it is in real and integer is 0, so
// kind has to be checked before integer is used.
struct NumberData {
  Kind kind;
  long long integer;
  double real;
};
std::size_t gNumberOffset = 0;
NumberData* numberData(id self) { return storage<NumberData>(self, gNumberOffset); }

id makeNumber(Class cls, Kind kind, long long integer, double real) {
  id number = rt::internal::allocInstance(cls);
  *numberData(number) = NumberData{kind, integer, real};
  return rt::autorelease(number);
}

id numWithInt(id self, SEL, int value) {
  // In a class method self is the class, so a subclass makes instances of its own.
  return makeNumber(reinterpret_cast<Class>(self), Kind::kInteger, value, value);
}
id numWithDouble(id self, SEL, double value) {
  return makeNumber(reinterpret_cast<Class>(self), Kind::kDouble, 0, value);
}
id numWithBool(id self, SEL, BOOL value) {
  return makeNumber(reinterpret_cast<Class>(self), Kind::kBool, value ? 1 : 0, value ? 1 : 0);
}

double asDouble(const NumberData* d) {
  return d->kind == Kind::kDouble ? d->real : static_cast<double>(d->integer);
}

int numIntValue(id self, SEL) {
  const NumberData* d = numberData(self);
  if (d->kind != Kind::kDouble) return static_cast<int>(d->integer);
  // Out-of-range and NaN values have no int; they give the nearest end of the range or 0.
  if (std::isnan(d->real)) return 0;
  // The range is checked before the cast because converting an out-of-range double to int is
  // undefined in C++. 3e9 gives 2147483647, and 2.9 is cut to 2.
  if (d->real >= 2147483647.0) return 2147483647;
  if (d->real <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(d->real);
}
double numDoubleValue(id self, SEL) { return asDouble(numberData(self)); }
BOOL numBoolValue(id self, SEL) {
  const NumberData* d = numberData(self);
  return (d->kind == Kind::kDouble ? d->real != 0.0 : d->integer != 0) ? YES : NO;
}

id numDescription(id self, SEL) {
  const NumberData* d = numberData(self);
  char text[64];
  if (d->kind == Kind::kDouble) {
    // Sixteen significant digits print 0.1 as "0.1", where seventeen would show
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.16g", d->real);
  } else {
    std::snprintf(text, sizeof text, "%lld", d->integer);
  }
  return rt::stringWithUTF8(text);
}

BOOL numIsEqual(id self, SEL, id other) {
  if (other == self) return YES;
  if (other == nullptr || !rt::isKindOf(other, gNSNumber)) return NO;
  const NumberData* a = numberData(self);
  const NumberData* b = numberData(other);
  // Two integers are compared exactly, since large neighbours can round to the same double. If
  // either side is a double both are compared as doubles, so 1 equals 1.0.
  if (a->kind != Kind::kDouble && b->kind != Kind::kDouble) {
    return a->integer == b->integer ? YES : NO;
  }
  return asDouble(a) == asDouble(b) ? YES : NO;
}

std::uintptr_t numHash(id self, SEL) {
  const NumberData* d = numberData(self);
  double value = asDouble(d);
  // Equal numbers must hash alike, so 3 and 3.0 both go through double and give 3. The limit keeps
  // the cast inside the range of long long; NaN and infinities fail the test and go to std::hash.
  if (value == std::floor(value) && std::fabs(value) < 9.2e18) {
    return static_cast<std::uintptr_t>(static_cast<long long>(value));
  }
  return static_cast<std::uintptr_t>(std::hash<double>{}(value));
}

}  // namespace

void defineNumberClass() {
  using rt::internal::classMethod;
  using rt::internal::method;
  Class number = rt::internal::defineClass(rt::internal::gNSObject, "NSNumber", sizeof(NumberData));
  gNSNumber = number;
  gNumberOffset = rt::internal::extraOffset(number);
  classMethod(number, "numberWithInt:", &numWithInt, "@@:i");
  classMethod(number, "numberWithDouble:", &numWithDouble, "@@:d");
  classMethod(number, "numberWithBool:", &numWithBool, "@@:c");
  method(number, "intValue", &numIntValue, "i@:");
  method(number, "doubleValue", &numDoubleValue, "d@:");
  method(number, "boolValue", &numBoolValue, "c@:");
  method(number, "description", &numDescription, "@@:");
  method(number, "isEqual:", &numIsEqual, "c@:@");
  method(number, "hash", &numHash, "I@:");
}

}  // namespace zqv::fnd

// NSString and NSMutableString: UTF-16 text, and the C++ helpers around them.
#include <unicode/ustring.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/Foundation.h"

namespace zqv::fnd {

// Stores text as UTF-16 in two shapes, told apart by the length field: immutable strings keep
// their units in the instance's own allocation, mutable ones point to a separate growable buffer.
// Readers go through textOf, which hides the difference, and builders through newString or the
// allocate, fill and finish steps. UTF-8 forms are made on request and kept by the string, so
// pointers handed out outlive later edits. Conversions use ICU, strictly in most places and with
// substitution in toUTF8. The classes must be defined before a string is made, because the storage
// offset and class objects are set there.
Class gNSString = nullptr;
Class gNSMutableString = nullptr;

namespace {

using rt::internal::storage;
std::size_t gStringOffset = 0;

StringBody* bodyOf(id string) { return storage<StringBody>(string, gStringOffset); }

bool isMutableClass(Class cls) {
  // Walks up the superclass chain, so subclasses of NSMutableString count as mutable too.
  for (Class c = cls; c != nullptr; c = c->super) {
    if (c == gNSMutableString) return true;
  }
  return false;
}

// The side buffer of a mutable string. A string of a mutable class made by +alloc alone gets
// one now; an immutable string has none.
MutableText* mutableText(id string) {
  StringBody* body = bodyOf(string);
  if (body->length == kMutableLength) {
    return static_cast<MutableText*>(body->side.load(std::memory_order_acquire));
  }
  if (!isMutableClass(string->isa)) return nullptr;
  // A mutable class with an ordinary length means the object has been allocated but not yet given
  // its buffer.
  auto* text = new MutableText;
  // A pointer already in side is handed to the new buffer, which frees it at the end, so a UTF-8
  // form given out earlier stays valid. The buffer goes in before the length is marked, because
  // the mark is what makes other code read side as a MutableText.
  text->earlierUTF8 = body->side.exchange(text, std::memory_order_acq_rel);
  body->length = kMutableLength;
  return text;
}

// The UTF-8 form of an immutable string, made on first use and kept until the string goes.
// Threads that race to make it agree on one.
const char* immutableUTF8(id string, StringBody* body) {
  if (void* made = body->side.load(std::memory_order_acquire)) return static_cast<char*>(made);
  const std::size_t length = body->length;
  // ICU counts in int32_t, and the output may be three times the input. The limit of 715827882
  // units gives at most 2147483646 bytes, which still fits.
  if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) return nullptr;
  // One UTF-16 unit needs at most three bytes; a surrogate pair needs four for its two units. Five
  // units therefore get 16 bytes, one of them for the terminator.
  const std::size_t room = length * 3 + 1;
  auto* utf8 = static_cast<char*>(std::malloc(room));
  if (utf8 == nullptr) throw std::bad_alloc();
  int32_t produced = 0;
  if (length > 0) {
    UErrorCode status = U_ZERO_ERROR;
    // The capacity passed leaves out the last byte, so there is room for the terminator written
    // below. An unpaired surrogate makes the conversion fail, and the caller gets null.
    u_strToUTF8(utf8, static_cast<int32_t>(room - 1), &produced, unitsOf(string),
                static_cast<int32_t>(length), &status);
    if (U_FAILURE(status)) {
      std::free(utf8);
      return nullptr;
    }
  }
  utf8[produced] = '\0';
  const std::size_t used = static_cast<std::size_t>(produced) + 1;
  // A hundred ASCII units get 301 bytes and use 101, so the block is shrunk; ten units leave 20
  // spare and are left alone. If realloc fails, the larger block is still valid and is kept.
  if (room - used >= 32) {
    if (void* smaller = std::realloc(utf8, used)) utf8 = static_cast<char*>(smaller);
  }
  void* expected = nullptr;
  // The first thread to store its buffer wins. A loser finds the winner's pointer in expected,
  // frees its own copy and returns the shared one, so a pointer already handed out is never
  // replaced.
  if (!body->side.compare_exchange_strong(expected, utf8, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
    std::free(utf8);
    return static_cast<char*>(expected);
  }
  return utf8;
}

// ---- Methods ---------------------------------------------------------------------------------

id strInit(id self, SEL) {
  // Gives an instance of a mutable class its buffer; for an immutable one this changes nothing.
  mutableText(self);
  return self;
}

void strDealloc(id self, SEL) {
  StringBody* body = bodyOf(self);
  void* side = body->side.exchange(nullptr, std::memory_order_acq_rel);
  // The length decides what side points to, and so how it must be freed: a MutableText with
  // delete, a plain UTF-8 block with free. Either accepts null.
  if (body->length == kMutableLength) {
    delete static_cast<MutableText*>(side);
  } else {
    std::free(side);
  }
  // Starting above NSString keeps a mutable string from finding this same function again.
  rt::sendSuper<void>(gNSString, self, rt::sel("dealloc"));
}

id strMakeEmpty(id self, SEL) {
  // The receiving class is passed on, so the same method gives a mutable string when sent to
  // NSMutableString.
  return rt::autorelease(newString(std::u16string_view(), reinterpret_cast<Class>(self)));
}

id strWithUTF8String(id self, SEL, const char* text) {
  if (text == nullptr) {
    rt::raiseException("NSInvalidArgumentException",
                       "*** +[NSString stringWithUTF8String:]: NULL cString");
  }
  auto cls = reinterpret_cast<Class>(self);
  const std::size_t length = std::strlen(text);
  // The in-place path builds plain NSString objects, so other classes convert into a temporary
  // buffer first. Ill-formed UTF-8 gives nil on both paths.
  if (cls == gNSString) return rt::autorelease(newStringFromUTF8(text, length));
  std::u16string utf16(length, u'\0');
  std::ptrdiff_t produced = utf8ToUtf16Units(text, length, utf16.data());
  if (produced < 0) return nil;
  // The buffer had one unit per byte; text with multi-byte characters uses fewer. A two-byte
  // letter becomes one unit, and the rest is cut off.
  utf16.resize(static_cast<std::size_t>(produced));
  return rt::autorelease(newString(utf16, cls));
}

id strWithFormat(id, SEL, id format, ...) {
  va_list args;
  va_start(args, format);
  id result = rt::NSStringWithFormatV(format, args);
  va_end(args);
  return result;
}

std::uintptr_t strLength(id self, SEL) { return textOf(self).size(); }

UniChar strCharacterAtIndex(id self, SEL, std::uintptr_t index) {
  std::u16string_view text = textOf(self);
  // The index counts UTF-16 units, so a character outside the basic plane takes two positions. An
  // index equal to the length is already out of range.
  if (index >= text.size()) {
    char reason[128];
    std::snprintf(reason, sizeof reason,
                  "-[NSString characterAtIndex:]: Index %zu out of bounds; string length %zu",
                  static_cast<std::size_t>(index), text.size());
    rt::raiseException("NSRangeException", reason);
  }
  return text[index];
}

// The UTF-8 form lives as long as the string; null when the text holds an unpaired surrogate.
const char* strUTF8String(id self, SEL) {
  StringBody* body = bodyOf(self);
  // Both tests are needed: a mutable string that was only allocated still has an ordinary length,
  // and must get its buffer instead of being treated as immutable.
  if (body->length != kMutableLength && !isMutableClass(self->isa)) {
    return immutableUTF8(self, body);
  }
  MutableText* text = mutableText(self);
  MutexLock lock(text->utf8Mutex);
  if (text->utf8 == nullptr) {
    auto utf8 = std::make_unique<std::string>();
    // On failure nothing is stored, so a later call tries again, perhaps after the text has
    // changed.
    if (!utf16ToUtf8(text->text.data(), text->text.size(), *utf8)) return nullptr;
    text->utf8 = utf8.get();
    // The list owns all forms made so far, including the current one, and utf8 merely points at
    // the latest. Edits can therefore drop that pointer without freeing memory a caller may still
    // be reading.
    text->retired.push_back(std::move(utf8));
  }
  return text->utf8->c_str();
}

BOOL strIsEqualToString(id self, SEL, id other) {
  // Needed because textOf gives empty text for nil, which would make an empty string equal to nil.
  if (other == nullptr) return NO;
  return textOf(self) == textOf(other) ? YES : NO;
}

BOOL strIsEqual(id self, SEL, id other) {
  if (other == self) return YES;
  // Without this an empty string would equal an object of another class, whose text also reads as
  // empty.
  if (!isString(other)) return NO;
  return textOf(self) == textOf(other) ? YES : NO;
}

std::uintptr_t strHash(id self, SEL) {
  // FNV-1a over the UTF-16 units: equal texts give equal hashes.
  std::uint64_t h = 1469598103934665603ULL;
  // Reading through textOf gives a mutable and an immutable string of the same text the same hash,
  // as isEqual: needs when either is used as a dictionary key.
  for (char16_t c : textOf(self)) {
    h ^= static_cast<std::uint16_t>(c);
    h *= 1099511628211ULL;
  }
  // Folds the upper half into the lower, so that the high bits still count where just the low ones
  // are used.
  return static_cast<std::uintptr_t>(h ^ (h >> 32));
}

// Leading white space, an optional sign, then decimal digits; saturates at the int range.
int strIntValue(id self, SEL) {
  std::u16string_view text = textOf(self);
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' ||
                             text[i] == u'\r' || text[i] == u'\f' || text[i] == u'\v')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  long long value = 0;
  // Parsing stops at the first character that is not a digit: two spaces and then -42x give -42,
  // and text without digits gives 0.
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    // The value may reach 2147483648, because its negative is INT_MIN; beyond that the result is
    // settled. Stopping here also keeps the next multiplication by ten far inside long long,
    // however many digits follow.
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  // So 2147483648 becomes INT_MAX, while -2147483648 passes both tests and is returned exactly.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

id strDescription(id self, SEL) { return self; }

id strCopy(id self, SEL) {
  // An exact NSString cannot change, so another reference serves as the copy. Other classes get a
  // new immutable string, and either way the caller owns one reference.
  if (self->isa == gNSString) return rt::retain(self);
  return newString(textOf(self), gNSString);
}

id strMutableCopy(id self, SEL) { return newString(textOf(self), gNSMutableString); }

void strAppendString(id self, SEL, id other) {
  if (other == nullptr) {
    rt::raiseException("NSInvalidArgumentException",
                       "-[NSMutableString appendString:]: nil argument");
  }
  MutableText* text = mutableText(self);
  if (text == nullptr) return;
  // Appending a string to itself reads the text it grows: copy it first.
  const std::u16string added(textOf(other));
  MutexLock lock(text->utf8Mutex);
  text->text += added;
  // The cached form no longer matches the text. It stays alive in retired, and the next UTF8String
  // call makes a new one.
  text->utf8 = nullptr;
}

}  // namespace

bool isString(id object) { return object != nullptr && rt::isKindOf(object, gNSString); }

std::u16string_view textOf(id string) {
  if (!isString(string)) return {};
  const StringBody* body = bodyOf(string);
  const std::size_t length = body->length;
  if (length == kMutableLength) {
    auto* text = static_cast<const MutableText*>(body->side.load(std::memory_order_acquire));
    // The view points into the buffer, so an edit that reallocates it leaves the view dangling.
    // Callers that change the string must copy first, as strAppendString does.
    return text != nullptr ? std::u16string_view(text->text) : std::u16string_view();
  }
  if (length == 0) return {};
  return std::u16string_view(unitsOf(string), length);
}

id newString(std::u16string_view text, Class cls) {
  if (cls == nullptr) cls = gNSString;
  if (isMutableClass(cls)) {
    // The buffer is made before the instance and held by a unique_ptr, so it is freed if
    // allocating the instance throws.
    auto made = std::make_unique<MutableText>();
    made->text.assign(text);
    id string = rt::internal::allocInstance(cls);
    StringBody* body = bodyOf(string);
    body->length = kMutableLength;
    // Relaxed order is enough because no other thread has the string yet.
    body->side.store(made.release(), std::memory_order_relaxed);
    return string;
  }
  // The units follow the instance in one block. No terminator is stored; the length alone marks
  // the end.
  id string = rt::internal::allocInstance(cls, text.size() * sizeof(char16_t));
  bodyOf(string)->length = text.size();
  if (!text.empty()) std::memcpy(unitsOf(string), text.data(), text.size() * sizeof(char16_t));
  return string;
}

void setText(id string, std::u16string text) {
  MutableText* mutableString = mutableText(string);
  if (mutableString == nullptr) return;
  MutexLock lock(mutableString->utf8Mutex);
  mutableString->text = std::move(text);
  mutableString->utf8 = nullptr;
}

id allocateString(std::size_t capacity) {
  // Allowing at most half the address range in bytes keeps the multiplication below from wrapping
  // and leaves room for the instance itself.
  if (capacity > std::numeric_limits<std::size_t>::max() / (2 * sizeof(char16_t))) {
    throw std::bad_alloc();
  }
  id string = rt::internal::allocInstance(gNSString, capacity * sizeof(char16_t));
  // The length holds the capacity for now, and finishString subtracts from it to find the unused
  // room.
  bodyOf(string)->length = capacity;
  return string;
}

char16_t* unitsOf(id string) {
  // Valid just for immutable strings, as mutable ones have no trailing units. The offset is asked
  // for by class because it depends on how much storage the class has before them.
  return storage<char16_t>(string, rt::internal::trailingOffset(string->isa));
}

id finishString(id string, std::size_t length) {
  StringBody* body = bodyOf(string);
  // The length must not exceed the capacity, or this unsigned subtraction wraps. With room for 100
  // units and 60 written, 80 bytes are unused and the block is shrunk.
  const std::size_t unused = (body->length - length) * sizeof(char16_t);
  body->length = length;
  // Less than this is lost to malloc's rounding anyway.
  if (unused >= 32) string = rt::internal::shrinkInstance(string, length * sizeof(char16_t));
  // Shrinking may move the object, so callers must go on with this result and drop the pointer
  // they passed in.
  return string;
}

void discardString(id string) { rt::internal::freeInstance(string); }

std::ptrdiff_t utf8ToUtf16Units(const char* bytes, std::size_t length, char16_t* out) {
  if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return -1;
  // Returning early means ICU is not called with the null pointer an empty view may hold.
  if (length == 0) return 0;
  int32_t produced = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out, static_cast<int32_t>(length), &produced, bytes, static_cast<int32_t>(length),
                &status);
  // Pure ASCII fills the output completely, and ICU then reports a missing terminator. That is a
  // warning, not a failure, so it passes this test.
  if (U_FAILURE(status)) return -1;
  return produced;
}

id newStringFromUTF8(const char* bytes, std::size_t length) {
  // Refused before allocating, so an overlong input costs no memory.
  if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return nil;
  // UTF-8 never needs more UTF-16 units than bytes: one pass converts into room for that.
  return newStringFilled(length,
                         [&](char16_t* units) { return utf8ToUtf16Units(bytes, length, units); });
}

bool utf16ToUtf8(const char16_t* chars, std::size_t length, std::string& out) {
  if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) return false;
  out.resize(length * 3);
  int32_t produced = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &produced, chars,
              static_cast<int32_t>(length), &status);
  if (U_FAILURE(status)) {
    out.clear();
    return false;
  }
  // Cuts the worst-case size of three bytes per unit down to what was written.
  out.resize(static_cast<std::size_t>(produced));
  return true;
}

void defineStringClasses() {
  using rt::internal::classMethod;
  using rt::internal::method;
  Class string = rt::internal::defineClass(rt::internal::gNSObject, "NSString", sizeof(StringBody),
                                           alignof(StringBody));
  // Set before any string is made, since newString falls back to this class and isString compares
  // against it.
  gNSString = string;
  gStringOffset = rt::internal::extraOffset(string);
  classMethod(string, "string", &strMakeEmpty, "@@:");
  classMethod(string, "stringWithUTF8String:", &strWithUTF8String, "@@:r*");
  classMethod(string, "stringWithFormat:", &strWithFormat, "@@:@");
  method(string, "init", &strInit, "@@:");
  method(string, "dealloc", &strDealloc, "v@:");
  method(string, "length", &strLength, "I@:");
  method(string, "characterAtIndex:", &strCharacterAtIndex, "S@:I");
  method(string, "UTF8String", &strUTF8String, "r*@:");
  method(string, "isEqualToString:", &strIsEqualToString, "c@:@");
  method(string, "isEqual:", &strIsEqual, "c@:@");
  method(string, "hash", &strHash, "I@:");
  method(string, "intValue", &strIntValue, "i@:");
  method(string, "description", &strDescription, "@@:");
  method(string, "copy", &strCopy, "@@:");
  method(string, "mutableCopy", &strMutableCopy, "@@:");

  // The subclass adds no storage, so gStringOffset holds for it as well, and the inherited methods
  // pick the mutable path by the length mark or the class.
  Class mutableString = rt::internal::defineClass(string, "NSMutableString");
  gNSMutableString = mutableString;
  method(mutableString, "appendString:", &strAppendString, "v@:@");
}

}  // namespace zqv::fnd

namespace zqv::rt {

id makeString(std::string_view utf8) {
  // Callers may come here before Foundation's classes exist, and the string could not be allocated
  // without its class. The caller owns the result, whereas stringWithUTF8 returns an autoreleased
  // one.
  internal::ensureClassSetup();
  return fnd::newStringFromUTF8(utf8.data(), utf8.size());
}

id stringWithUTF8(std::string_view utf8) { return autorelease(makeString(utf8)); }

std::string toUTF8(id string) {
  std::u16string_view text = fnd::textOf(string);
  if (text.empty()) return {};
  std::string out(text.size() * 3, '\0');
  int32_t produced = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Unlike utf16ToUtf8, an unpaired surrogate does not fail here but becomes U+FFFD. That takes
  // three bytes, so the room of three per unit still suffices.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &produced, text.data(),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(produced));
  return out;
}

// Returns a copy, which stays valid after the string changes or goes away, unlike the view from
// textOf.
std::u16string toUTF16(id string) { return std::u16string(fnd::textOf(string)); }

}  // namespace zqv::rt

// NSString and NSMutableString: UTF-16 text, and the C++ helpers around them.
#include <unicode/ustring.h>

#include <climits>
#include <cstring>
#include <limits>

#include "foundation/Foundation.h"

namespace zqv::fnd {

Class gNSString = nullptr;
Class gNSMutableString = nullptr;

namespace {

using rt::internal::storage;
std::size_t gStringOffset = 0;

StringImpl*& implSlot(id string) { return *storage<StringImpl*>(string, gStringOffset); }

StringImpl* ensureImpl(id string) {
  StringImpl*& slot = implSlot(string);
  if (slot == nullptr) slot = new StringImpl;
  return slot;
}

const std::u16string& emptyText() {
  static const auto* empty = new std::u16string;
  return *empty;
}

// ---- Methods ---------------------------------------------------------------------------------

id strInit(id self, SEL) {
  ensureImpl(self);
  return self;
}

void strDealloc(id self, SEL) {
  delete implSlot(self);
  implSlot(self) = nullptr;
  rt::sendSuper<void>(gNSString, self, rt::sel("dealloc"));
}

id strMakeEmpty(id self, SEL) {
  return rt::autorelease(newString(std::u16string(), reinterpret_cast<Class>(self)));
}

id strWithUTF8String(id self, SEL, const char* text) {
  if (text == nullptr) {
    rt::raiseException("NSInvalidArgumentException",
                       "*** +[NSString stringWithUTF8String:]: NULL cString");
  }
  std::u16string utf16;
  if (!utf8ToUtf16(text, std::strlen(text), utf16)) return nil;
  return rt::autorelease(newString(std::move(utf16), reinterpret_cast<Class>(self)));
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
  const std::u16string& text = textOf(self);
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
  StringImpl* impl = ensureImpl(self);
  std::lock_guard<std::mutex> lock(impl->utf8Mutex);
  if (impl->utf8 == nullptr) {
    auto utf8 = std::make_unique<std::string>();
    if (!utf16ToUtf8(impl->text.data(), impl->text.size(), *utf8)) return nullptr;
    impl->utf8 = utf8.get();
    impl->retired.push_back(std::move(utf8));
  }
  return impl->utf8->c_str();
}

BOOL strIsEqualToString(id self, SEL, id other) {
  if (other == nullptr) return NO;
  return textOf(self) == textOf(other) ? YES : NO;
}

BOOL strIsEqual(id self, SEL, id other) {
  if (other == self) return YES;
  if (!isString(other)) return NO;
  return textOf(self) == textOf(other) ? YES : NO;
}

std::uintptr_t strHash(id self, SEL) {
  // FNV-1a over the UTF-16 units: equal texts give equal hashes.
  std::uint64_t h = 1469598103934665603ULL;
  for (char16_t c : textOf(self)) {
    h ^= static_cast<std::uint16_t>(c);
    h *= 1099511628211ULL;
  }
  return static_cast<std::uintptr_t>(h ^ (h >> 32));
}

// Leading white space, an optional sign, then decimal digits; saturates at the int range.
int strIntValue(id self, SEL) {
  const std::u16string& text = textOf(self);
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
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

id strDescription(id self, SEL) { return self; }

id strCopy(id self, SEL) {
  if (self->isa == gNSString) return rt::retain(self);
  return newString(textOf(self), gNSString);
}

id strMutableCopy(id self, SEL) { return newString(textOf(self), gNSMutableString); }

void strAppendString(id self, SEL, id other) {
  if (other == nullptr) {
    rt::raiseException("NSInvalidArgumentException",
                       "-[NSMutableString appendString:]: nil argument");
  }
  std::u16string text = textOf(self);
  text += textOf(other);
  setText(self, std::move(text));
}

}  // namespace

StringImpl* stringImpl(id string) { return isString(string) ? implSlot(string) : nullptr; }

bool isString(id object) { return object != nullptr && rt::isKindOf(object, gNSString); }

const std::u16string& textOf(id string) {
  StringImpl* impl = stringImpl(string);
  return impl != nullptr ? impl->text : emptyText();
}

id newString(std::u16string text, Class cls) {
  id string = rt::internal::allocInstance(cls != nullptr ? cls : gNSString);
  ensureImpl(string)->text = std::move(text);
  return string;
}

void setText(id string, std::u16string text) {
  StringImpl* impl = ensureImpl(string);
  std::lock_guard<std::mutex> lock(impl->utf8Mutex);
  impl->text = std::move(text);
  impl->utf8 = nullptr;
}

bool utf8ToUtf16(const char* bytes, std::size_t length, std::u16string& out) {
  if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
  // UTF-8 never needs more UTF-16 units than bytes: one pass converts into room for that.
  out.resize(length);
  int32_t produced = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<int32_t>(length), &produced, bytes,
                static_cast<int32_t>(length), &status);
  if (U_FAILURE(status)) {
    out.clear();
    return false;
  }
  out.resize(static_cast<std::size_t>(produced));
  // Text in scripts of three-byte characters leaves most of the room unused: give it back.
  if (out.capacity() > 2 * out.size() + 64) out.shrink_to_fit();
  return true;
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
  out.resize(static_cast<std::size_t>(produced));
  return true;
}

void defineStringClasses() {
  using rt::internal::classMethod;
  using rt::internal::method;
  Class string = rt::internal::defineClass(rt::internal::gNSObject, "NSString", sizeof(void*));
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

  Class mutableString = rt::internal::defineClass(string, "NSMutableString");
  gNSMutableString = mutableString;
  method(mutableString, "appendString:", &strAppendString, "v@:@");
}

}  // namespace zqv::fnd

namespace zqv::rt {

id makeString(std::string_view utf8) {
  internal::ensureClassSetup();
  std::u16string utf16;
  if (!fnd::utf8ToUtf16(utf8.data(), utf8.size(), utf16)) return nil;
  return fnd::newString(std::move(utf16));
}

id stringWithUTF8(std::string_view utf8) { return autorelease(makeString(utf8)); }

std::string toUTF8(id string) {
  const std::u16string& text = fnd::textOf(string);
  if (text.empty()) return {};
  std::string out(text.size() * 3, '\0');
  int32_t produced = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &produced, text.data(),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(produced));
  return out;
}

std::u16string toUTF16(id string) { return fnd::textOf(string); }

}  // namespace zqv::rt

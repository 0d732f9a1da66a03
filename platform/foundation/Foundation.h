// Foundation's classes as the platform's own C++ code sees them: the class objects, the storage
// of strings and the helpers the Foundation files share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ThreadSafety.h"
#include "runtime/Runtime.h"
#include "zqv/foundation.h"

namespace zqv::fnd {

extern Class gNSString;
extern Class gNSMutableString;
extern Class gNSURL;
extern Class gNSArray;
extern Class gNSMutableArray;
extern Class gNSDictionary;
extern Class gNSMutableDictionary;
extern Class gNSNumber;

// The storage of a string object, at NSString's extra offset. An immutable string keeps its
// UTF-16 units in the same allocation, after the instance (from rt::internal::trailingOffset);
// a mutable string keeps a growable buffer on the side and has kMutableLength as its length.
struct StringBody {
  std::size_t length;
  // An immutable string's UTF-8 form (a malloc'd char*), made on first use; a mutable string's
  // MutableText.
  std::atomic<void*> side;
};
inline constexpr std::size_t kMutableLength = ~static_cast<std::size_t>(0);

// The text of a mutable string. The UTF-8 form that -UTF8String hands out is made on first use
// and kept with the string; after a change of the text, earlier UTF-8 forms stay valid until the
// string goes away.
struct MutableText {
  std::u16string text;
  Mutex utf8Mutex;
  std::string* utf8 ZQV_GUARDED_BY(utf8Mutex) = nullptr;
  std::vector<std::unique_ptr<std::string>> retired ZQV_GUARDED_BY(utf8Mutex);
  // The UTF-8 form handed out before the string had its buffer (made by +alloc, used before
  // -init).
  void* earlierUTF8 = nullptr;
  MutableText() = default;
  MutableText(const MutableText&) = delete;
  MutableText& operator=(const MutableText&) = delete;
  ~MutableText() { std::free(earlierUTF8); }
};

bool isString(id object);
// The text of a string; empty for nil or for an object that is no string. It stays valid while
// the string lives and, for a mutable string, until its text changes.
std::u16string_view textOf(id string);
// A new string (count 1) of class `cls` holding `text`.
id newString(std::u16string_view text, Class cls = nullptr);
// Replaces the text of a mutable string; does nothing to an immutable one.
void setText(id string, std::u16string text);

// The steps of newStringFilled: an immutable NSString with room for `capacity` units, where
// its units are, its final length (room left over is given back; the string may move), and
// giving up on it.
id allocateString(std::size_t capacity);
char16_t* unitsOf(id string);
id finishString(id string, std::size_t length);
void discardString(id string);
// A new immutable NSString (count 1) written in place: `fill(units)` writes at most `capacity`
// UTF-16 units and answers how many it wrote, or a negative number to give up (the answer is
// then nil).
template <class Fill>
id newStringFilled(std::size_t capacity, Fill&& fill) {
  id string = allocateString(capacity);
  std::ptrdiff_t written;
  try {
    written = fill(unitsOf(string));
  } catch (...) {
    discardString(string);
    throw;
  }
  if (written < 0) {
    discardString(string);
    return nil;
  }
  return finishString(string, static_cast<std::size_t>(written));
}

// Strict conversions between UTF-8 and UTF-16, refusing ill-formed input.
// The UTF-16 units of UTF-8 `bytes` into `out`, which has room for `length` units (UTF-8
// never needs more): how many were written, or -1.
std::ptrdiff_t utf8ToUtf16Units(const char* bytes, std::size_t length, char16_t* out);
// False, with `out` empty, for ill-formed input.
bool utf16ToUtf8(const char16_t* chars, std::size_t length, std::string& out);
// A new immutable NSString (count 1) of UTF-8 text; nil for ill-formed input.
id newStringFromUTF8(const char* bytes, std::size_t length);

// Per-file class definitions, run in this order by Foundation's class setup.
void defineStringClasses();
void defineNumberClass();
void defineCollectionClasses();
void defineURLClass();

}  // namespace zqv::fnd

namespace zqv::fnd {
// Conversions between bytes in a platform encoding and UTF-16 text: whole, or not at all.
// A new immutable NSString of `bytes` in `encoding`, or nil.
id decodeBytes(const std::uint8_t* bytes, std::size_t n, CFStringEncoding encoding, bool external);
bool encodeText(std::u16string_view text, CFStringEncoding encoding, std::string& out);
bool encodingAvailable(CFStringEncoding encoding);
// The description of an object as %@ writes it.
std::u16string describe16(id object);
}  // namespace zqv::fnd

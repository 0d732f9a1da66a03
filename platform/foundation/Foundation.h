// Foundation's classes as the platform's own C++ code sees them: the class objects, the storage
// of strings and the helpers the Foundation files share.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// The text of a string object. The UTF-8 form that -UTF8String hands out is made on first use
// and kept with the string; after a change of the text, earlier UTF-8 forms stay valid until the
// string goes away.
struct StringImpl {
  std::u16string text;
  std::mutex utf8Mutex;
  std::string* utf8 = nullptr;  // guarded by utf8Mutex
  std::vector<std::unique_ptr<std::string>> retired;
};

StringImpl* stringImpl(id string);
bool isString(id object);
// The text of a string; empty for nil or for an object that is no string.
const std::u16string& textOf(id string);
// A new string (count 1) of class `cls` holding `text`.
id newString(std::u16string text, Class cls = nullptr);
// Replaces the text of a mutable string.
void setText(id string, std::u16string text);

// Strict conversions between UTF-8 and UTF-16. False for ill-formed input.
bool utf8ToUtf16(const char* bytes, std::size_t length, std::u16string& out);
bool utf16ToUtf8(const char16_t* chars, std::size_t length, std::string& out);

// Per-file class definitions, run in this order by Foundation's class setup.
void defineStringClasses();
void defineNumberClass();
void defineCollectionClasses();
void defineURLClass();

}  // namespace zqv::fnd

namespace zqv::fnd {
// Conversions between bytes in a platform encoding and UTF-16 text: whole, or not at all.
bool decodeBytes(const std::uint8_t* bytes, std::size_t n, CFStringEncoding encoding, bool external,
                 std::u16string& out);
bool encodeText(const std::u16string& text, CFStringEncoding encoding, std::string& out);
bool encodingAvailable(CFStringEncoding encoding);
// The description of an object as %@ writes it.
std::u16string describe16(id object);
}  // namespace zqv::fnd

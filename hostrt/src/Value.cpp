/*
 * Holds one host value of a known kind and hands it back only as that kind. Each constructor fixes
 * the kind and fills the matching member; the typed accessors check the kind first and throw
 * HostError on a mismatch, with no conversion between kinds. Strings keep their bytes and encoding
 * as given and are decoded only when text() is called. describe() turns any kind into readable
 * text for messages.
 */
#include <cstdio>
#include <cstring>

#include "HostStrings.h"
#include "zqv/host/Runtime.h"

namespace zqv::host {

HostText HostText::utf16(std::u16string_view units) {
  HostText text;
  // The length is in bytes, two per unit: three units give six bytes, in the machine's own byte
  // order.
  text.bytes.assign(reinterpret_cast<const char*>(units.data()), units.size() * 2);
  text.encoding = kEncodingUTF16;
  return text;
}

Value::Value(std::int32_t value) : kind_(Kind::Integer), integer_(value) {}
Value::Value(bool value) : kind_(Kind::Boolean), boolean_(value) {}
Value::Value(double value) : kind_(Kind::Double), double_(value) {}
// A null pointer becomes a null string, which stays distinct from an empty one. Without this
// overload a string literal would pick the bool constructor, since pointer to bool is a built-in
// conversion.
Value::Value(const char* text)
    : kind_(Kind::String),
      text_(text == nullptr ? HostText::nullString() : HostText{text, kEncodingUTF8, false}) {}
Value::Value(std::string text)
    : kind_(Kind::String), text_{std::move(text), kEncodingUTF8, false} {}
Value::Value(std::string_view text)
    : kind_(Kind::String), text_{std::string(text), kEncodingUTF8, false} {}
Value::Value(HostText text) : kind_(Kind::String), text_(std::move(text)) {}
Value::Value(FolderItem item) : kind_(Kind::FolderItem), item_(std::move(item)) {}
Value::Value(Object object) : kind_(Kind::Object), object_(std::move(object)) {}

namespace {
// Calling text() on Value(5) gives "the value is an integer, not a string".
[[noreturn]] void wrongKind(Value::Kind expected, Value::Kind actual) {
  throw HostError(std::string("the value is ") + kindName(actual) + ", not " + kindName(expected));
}
}  // namespace

std::int32_t Value::integer() const {
  if (kind_ != Kind::Integer) wrongKind(Kind::Integer, kind_);
  return integer_;
}
bool Value::boolean() const {
  if (kind_ != Kind::Boolean) wrongKind(Kind::Boolean, kind_);
  return boolean_;
}
double Value::number() const {
  if (kind_ != Kind::Double) wrongKind(Kind::Double, kind_);
  return double_;
}
std::string Value::text() const {
  if (kind_ != Kind::String) wrongKind(Kind::String, kind_);
  // Null and empty both come back as empty text here; isNullString() tells them apart.
  if (text_.null) return {};
  return detail::decodeText(text_.bytes, text_.encoding);
}
bool Value::isNullString() const {
  if (kind_ != Kind::String) wrongKind(Kind::String, kind_);
  return text_.null;
}
// Gives the undecoded bytes by reference, so the result must not outlive this Value.
const HostText& Value::hostText() const {
  if (kind_ != Kind::String) wrongKind(Kind::String, kind_);
  return text_;
}
const FolderItem& Value::folderItem() const {
  if (kind_ != Kind::FolderItem) wrongKind(Kind::FolderItem, kind_);
  return item_;
}
const Object& Value::object() const {
  if (kind_ != Kind::Object) wrongKind(Kind::Object, kind_);
  return object_;
}

std::string Value::describe() const {
  switch (kind_) {
    case Kind::Nothing:
      return "nothing";
    case Kind::Integer:
      return std::to_string(integer_);
    case Kind::Boolean:
      return boolean_ ? "true" : "false";
    case Kind::Double: {
      char text[40];
      // Seventeen significant digits identify a double exactly, so 0.1 shows as
      // 0.10000000000000001.
      std::snprintf(text, sizeof text, "%.17g", double_);
      return text;
    }
    case Kind::String: {
      if (text_.null) return "null";
      // Decoding can throw. The catch falls back to the size and encoding, so undecodable bytes
      // still get a description.
      try {
        return "\"" + text() + "\"";
      } catch (const HostError&) {
        char text[64];
        std::snprintf(text, sizeof text, "<%zu bytes in encoding 0x%X>", text_.bytes.size(),
                      text_.encoding);
        return text;
      }
    }
    case Kind::FolderItem:
      return "folder(" + item_.path + ")";
    case Kind::Object: {
      if (!object_) return "nil";
      char address[32];
      std::snprintf(address, sizeof address, "@%p", static_cast<void*>(object_.get()));
      return object_.className() + address;
    }
  }
  // Reached only if kind_ holds no listed enumerator; a new kind needs its own case above.
  return "?";
}

// The names carry their article because wrongKind puts them straight into its sentence.
const char* kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Nothing:
      return "nothing";
    case Value::Kind::Integer:
      return "an integer";
    case Value::Kind::Boolean:
      return "a boolean";
    case Value::Kind::Double:
      return "a double";
    case Value::Kind::String:
      return "a string";
    case Value::Kind::FolderItem:
      return "a folder item";
    case Value::Kind::Object:
      return "an object";
  }
  return "?";
}

}  // namespace zqv::host

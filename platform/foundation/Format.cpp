// String formatting, descriptions, the log and CFShow.
#include <unicode/ustring.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/Foundation.h"
#include "internal/Console.h"

namespace zqv::fnd {
namespace {

// Expands printf-style format strings into UTF-16 text and turns objects into readable text for
// callers, the log and CFShow. formatV walks the format once, rebuilds each number, byte string or
// pointer conversion as a narrow C format and hands it to snprintf through appendC, while %@ goes
// to describe16. Both return plain UTF-16; the functions after them wrap that text in a string
// object, or use a temporary one to reach UTF-8. Arguments are read strictly in format order, so
// each conversion has to take the type the caller passed.
void appendUTF8(std::u16string& out, const char* text, std::size_t length) {
  if (length == 0) return;
  // One unit per byte is enough room: a two-byte character gives one unit, a four-byte one gives
  // two.
  std::u16string converted(length, u'\0');
  int32_t produced = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Ill-formed bytes become U+FFFD instead of failing, so a %s whose precision cuts a character in
  // half still gives text.
  u_strFromUTF8WithSub(converted.data(), static_cast<int32_t>(converted.size()), &produced, text,
                       static_cast<int32_t>(length), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return;
  out.append(converted.data(), static_cast<std::size_t>(produced));
}

// Formats one C conversion with snprintf, growing the buffer when the text is longer.
template <class T>
void appendC(std::u16string& out, const std::string& cFormat, T value) {
  char small[256];
  // snprintf answers the length the whole text needs, without the terminator. 255 characters fit
  // in the small buffer; for 256 or more the text was cut, and a second run writes into n + 1
  // bytes.
  int n = std::snprintf(small, sizeof small, cFormat.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    appendUTF8(out, small, static_cast<std::size_t>(n));
    return;
  }
  std::string large(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(large.data(), large.size(), cFormat.c_str(), value);
  appendUTF8(out, large.data(), static_cast<std::size_t>(n));
}

bool isFlag(char16_t c) {
  return c == u'-' || c == u'+' || c == u' ' || c == u'#' || c == u'0' || c == u'\'';
}

}  // namespace

std::u16string describe16(id object) {
  if (object == nullptr) return u"(null)";
  // Only the two exact classes take this short cut. An instance of a subclass is sent description,
  // which it may override.
  if (object->isa == gNSString || object->isa == gNSMutableString) {
    return std::u16string(textOf(object));
  }
  // The description is autoreleased: a pool of its own keeps it from leaking when the caller
  // has none in place.
  id pool = rt::newObject(rt::internal::gNSAutoreleasePool);
  std::u16string text;
  try {
    id description = rt::send<id>(object, rt::sel("description"));
    // The text is copied here because the view points into the description, which may go away with
    // the pool.
    text = description != nullptr ? std::u16string(textOf(description)) : std::u16string(u"(null)");
  } catch (...) {
    // A description method may throw; the pool has to go on that path too.
    rt::release(pool);
    throw;
  }
  rt::release(pool);
  return text;
}

namespace {

// A conversion's flags, width and precision as snprintf takes them ("%-8.3"), and its length
// modifiers.
struct Conversion {
  std::string cFormat = "%";
  int longs = 0;  // l, ll (q counts as ll)
  char size = 0;  // h, z, t or j
  bool longDouble = false;
};

// Reads the digits of a width or a precision, or takes it from the arguments for '*'.
void readCount(std::u16string_view f, std::size_t& i, va_list* ap, std::string& cFormat) {
  if (i < f.size() && f[i] == u'*') {
    cFormat += std::to_string(va_arg(*ap, int));
    ++i;
    return;
  }
  while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') cFormat.push_back(static_cast<char>(f[i++]));
}

// Reads what comes between '%' and the conversion character, from `i` on.
Conversion readConversion(std::u16string_view f, std::size_t& i, va_list* ap) {
  Conversion c;
  while (i < f.size() && isFlag(f[i])) c.cFormat.push_back(static_cast<char>(f[i++]));
  readCount(f, i, ap, c.cFormat);
  if (i < f.size() && f[i] == u'.') {
    c.cFormat.push_back('.');
    ++i;
    readCount(f, i, ap, c.cFormat);
  }
  // Length modifiers: hh h l ll q z t j L.
  for (; i < f.size(); ++i) {
    const char16_t m = f[i];
    if (m == u'l') {
      ++c.longs;
    } else if (m == u'q') {
      c.longs = 2;
    } else if (m == u'h' || m == u'z' || m == u't' || m == u'j') {
      c.size = static_cast<char>(m);
    } else if (m == u'L') {
      c.longDouble = true;
    } else {
      break;
    }
  }
  return c;
}

long long signedArgument(const Conversion& c, va_list* ap) {
  if (c.longs >= 2 || c.size == 'j') return va_arg(*ap, long long);
  if (c.longs == 1 || c.size == 'z' || c.size == 't') return va_arg(*ap, long);
  const int value = va_arg(*ap, int);
  return c.size == 'h' ? static_cast<short>(value) : value;
}

unsigned long long unsignedArgument(const Conversion& c, va_list* ap) {
  if (c.longs >= 2 || c.size == 'j') return va_arg(*ap, unsigned long long);
  if (c.longs == 1 || c.size == 'z' || c.size == 't') return va_arg(*ap, unsigned long);
  const unsigned int value = va_arg(*ap, unsigned int);
  return c.size == 'h' ? static_cast<unsigned short>(value) : value;
}

// Appends the text of the text conversions (%s, %S, %c, %C); false for any other.
bool appendText(std::u16string& out, char16_t conversion, const Conversion& c, va_list* ap) {
  switch (conversion) {
    case u'c': {
      // A byte, read as Latin-1.
      auto byte = static_cast<unsigned char>(va_arg(*ap, int));
      out.push_back(static_cast<char16_t>(byte));
      return true;
    }
    case u'C':
      out.push_back(static_cast<char16_t>(va_arg(*ap, unsigned int)));
      return true;
    case u's': {
      const char* text = va_arg(*ap, const char*);
      if (text == nullptr) text = "(null)";
      // Width and precision count bytes, as in C.
      appendC(out, c.cFormat + "s", text);
      return true;
    }
    case u'S': {
      const auto* text = va_arg(*ap, const UniChar*);
      if (text == nullptr) {
        out += u"(null)";
      } else {
        while (*text != 0) out.push_back(static_cast<char16_t>(*text++));
      }
      return true;
    }
    default:
      return false;
  }
}

// Appends the text of one conversion, taking its argument; false when `conversion` is none.
bool appendConversion(std::u16string& out, char16_t conversion, const Conversion& c, va_list* ap) {
  switch (conversion) {
    case u'%':
      out.push_back(u'%');
      return true;
    case u'@':
      out += describe16(va_arg(*ap, id));
      return true;
    case u'd':
    case u'i':
      appendC(out, c.cFormat + "lld", signedArgument(c, ap));
      return true;
    case u'u':
    case u'o':
    case u'x':
    case u'X':
      appendC(out, c.cFormat + "ll" + static_cast<char>(conversion), unsignedArgument(c, ap));
      return true;
    case u'f':
    case u'F':
    case u'e':
    case u'E':
    case u'g':
    case u'G':
    case u'a':
    case u'A':
      if (c.longDouble) {
        appendC(out, c.cFormat + "L" + static_cast<char>(conversion), va_arg(*ap, long double));
      } else {
        appendC(out, c.cFormat + static_cast<char>(conversion), va_arg(*ap, double));
      }
      return true;
    case u'p':
      appendC(out, c.cFormat + "p", va_arg(*ap, void*));
      return true;
    case u'n':
      // Writing through a pointer taken from the arguments is never done.
      (void)va_arg(*ap, void*);
      return true;
    default:
      return appendText(out, conversion, c, ap);
  }
}

}  // namespace

std::u16string formatV(id format, va_list args) {
  std::u16string_view f = textOf(format);
  std::u16string out;
  out.reserve(f.size() + 16);
  va_list ap;
  va_copy(ap, args);
  std::size_t i = 0;
  while (i < f.size()) {
    if (f[i] != u'%') {
      std::size_t next = f.find(u'%', i);
      if (next == std::u16string::npos) next = f.size();
      out.append(f, i, next - i);
      i = next;
      continue;
    }
    const std::size_t start = i++;
    const Conversion conversion = readConversion(f, i, &ap);
    if (i >= f.size()) {
      out.append(f, start, std::u16string::npos);
      break;
    }
    // Not a conversion: the text stays as written.
    if (!appendConversion(out, f[i++], conversion, &ap)) out.append(f, start, i - start);
  }
  va_end(ap);
  return out;
}

}  // namespace zqv::fnd

namespace zqv::rt {

id NSStringWithFormatV(id format, va_list args) {
  if (format == nullptr) {
    raiseException("NSInvalidArgumentException", "-[NSString initWithFormat:]: nil argument");
  }
  // newString gives a count of 1, which is handed over to the autorelease pool.
  return autorelease(fnd::newString(fnd::formatV(format, args)));
}

id NSStringWithFormat(id format, ...) {
  va_list args;
  va_start(args, format);
  id result;
  // Formatting runs description methods that may throw, and va_end has to run on both paths.
  try {
    result = NSStringWithFormatV(format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return result;
}

std::string describe(id object) {
  std::u16string text = fnd::describe16(object);
  // toUTF8 takes a string object, so the text is wrapped in one for the length of the conversion.
  id string = fnd::newString(std::move(text));
  std::string utf8 = toUTF8(string);
  release(string);
  return utf8;
}

}  // namespace zqv::rt

extern "C" {

CFTypeRef CFRetain(CFTypeRef object) { return zqv::rt::retain(object); }

void CFRelease(CFTypeRef object) { zqv::rt::release(object); }

void CFShow(CFTypeRef object) {
  zqv::platform::consoleWriteLine(zqv::platform::ConsoleKind::kShow, zqv::rt::describe(object));
}

void NSLogv(id format, va_list args) {
  std::string line;
  // Logging nil writes a line, where NSStringWithFormatV raises for the same argument.
  if (format == nullptr) {
    line = "(null)";
  } else {
    id string = zqv::fnd::newString(zqv::fnd::formatV(format, args));
    line = zqv::rt::toUTF8(string);
    zqv::rt::release(string);
  }
  zqv::platform::consoleWriteLine(zqv::platform::ConsoleKind::kLog, line);
}

void NSLog(id format, ...) {
  va_list args;
  va_start(args, format);
  NSLogv(format, args);
  va_end(args);
}
}

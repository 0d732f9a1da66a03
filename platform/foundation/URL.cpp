// NSURL (the same objects as CFURL): RFC 3986 URI references checked and resolved by
// uriparser, file URLs from POSIX paths, and path components appended with percent-encoding.
#include <unistd.h>
#include <uriparser/Uri.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/Foundation.h"

namespace zqv::fnd {

// Builds immutable URL objects whose whole state is one validated reference, held both as a C++
// string and as a string object. The creation functions turn their input into strict UTF-8,
// assemble or resolve the text, have uriparser check it and only then allocate through newURL. The
// accessors keep no parsed form: scheme, host, query and path are cut out of the text by split on
// each call, then percent-decoded where needed. defineURLClass has to run before an instance is
// made or tested, because it sets the class and the offset of the per-instance data that the other
// functions use.
Class gNSURL = nullptr;

namespace {

using rt::internal::storage;

// Both fields are filled by newURL and given up in urlDealloc. They must keep describing the same
// text, since equality, hash and parsing read one while callers are handed the other.
struct URLData {
  std::string* text;  // the absolute or relative reference, ASCII only
  id string;          // the same text as a string object, for CFURLGetString
};
std::size_t gURLOffset = 0;
URLData* urlData(id self) { return storage<URLData>(self, gURLOffset); }

bool isURL(id object) { return object != nullptr && rt::isKindOf(object, gNSURL); }

// The reference stays good only as long as the URL object does. A null or foreign object yields a
// shared empty string that is never destroyed, so callers need no null check.
const std::string& urlText(id url) {
  static const auto* empty = new std::string;
  if (!isURL(url) || urlData(url)->text == nullptr) return *empty;
  return *urlData(url)->text;
}

// True when `text` is, as a whole, one URI reference.
bool parseWhole(const std::string& text, UriUriA& uri) {
  const char* errorPos = nullptr;
  const char* first = text.data();
  return uriParseSingleUriExA(&uri, first, first + text.size(), &errorPos) == URI_SUCCESS;
}

bool isValidReference(const std::string& text) {
  UriUriA uri;
  bool ok = parseWhole(text, uri);
  if (ok) uriFreeUriMembersA(&uri);
  return ok;
}

// The text must already have passed isValidReference or come from resolve, as nothing is checked
// here. The caller owns the result.
id newURL(std::string text) {
  id url = rt::internal::allocInstance(gNSURL);
  URLData* d = urlData(url);
  // The string object is made first because the next line moves the text away.
  d->string = rt::makeString(text);
  d->text = new std::string(std::move(text));
  return url;
}

// Resolves `reference` against the absolute `base`; false when that cannot be done.
bool resolve(const std::string& reference, const std::string& base, std::string& out) {
  UriUriA rel;
  UriUriA abs;
  if (!parseWhole(reference, rel)) return false;
  if (!parseWhole(base, abs)) {
    uriFreeUriMembersA(&rel);
    return false;
  }
  UriUriA resolved;
  bool ok = uriAddBaseUriA(&resolved, &rel, &abs) == URI_SUCCESS;
  if (ok) {
    int chars = 0;
    ok = uriToStringCharsRequiredA(&resolved, &chars) == URI_SUCCESS;
    if (ok) {
      std::string text(static_cast<std::size_t>(chars) + 1, '\0');
      ok = uriToStringA(text.data(), &resolved, chars + 1, nullptr) == URI_SUCCESS;
      if (ok) {
        text.resize(std::strlen(text.c_str()));
        out = std::move(text);
      }
    }
    uriFreeUriMembersA(&resolved);
  }
  uriFreeUriMembersA(&rel);
  uriFreeUriMembersA(&abs);
  return ok;
}

// The parts of a valid reference, found by its delimiters: scheme ":" then "//" authority,
// then the path up to "?" or "#".
struct Parts {
  // Points into the text given to split, so that string must outlive the Parts.
  std::string_view scheme;  // empty when there is none
  bool hasAuthority = false;
  std::size_t authorityBegin = 0;
  std::size_t pathBegin = 0;
  std::size_t pathEnd = 0;
};
Parts split(const std::string& text) {
  Parts p;
  std::size_t i = 0;
  // Searching for all four delimiters at once keeps a colon later in the text from passing for a
  // scheme: in "a/b:c" the slash is found first, so there is no scheme.
  std::size_t colon = text.find_first_of(":/?#");
  if (colon != std::string::npos && text[colon] == ':') {
    p.scheme = std::string_view(text).substr(0, colon);
    i = colon + 1;
  }
  if (text.compare(i, 2, "//") == 0) {
    p.hasAuthority = true;
    p.authorityBegin = i + 2;
    std::size_t end = text.find_first_of("/?#", i + 2);
    i = end == std::string::npos ? text.size() : end;
  }
  p.pathBegin = i;
  std::size_t end = text.find_first_of("?#", i);
  p.pathEnd = end == std::string::npos ? text.size() : end;
  return p;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// Percent-encodes every byte that may not stand as itself in a path segment (and '/' too
// unless `keepSlash`).
std::string encodePath(std::string_view bytes, bool keepSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // The unsigned value keeps bytes above 127 from turning into negative indexes into `hex`. A
    // two-byte UTF-8 character such as C3 A9 becomes "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-._~!$&'()*+,;=:@", c) != nullptr || (keepSlash && c == '/');
    // strchr also matches the terminator of its list, so a zero byte would otherwise count as
    // allowed.
    if (c == 0) keep = false;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits is copied as it stands, so decoding cannot fail. "%41"
// becomes "A", while "%4" stays "%4".
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// ---- Methods ---------------------------------------------------------------------------------

id urlWithString(id, SEL, id string) {
  // The create function returns an owned object; autorelease hands that ownership to the pool.
  return rt::autorelease(CFURLCreateWithString(nullptr, string, nullptr));
}
id urlFileURLWithPath(id, SEL, id path) {
  return rt::autorelease(CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, false));
}
void urlDealloc(id self, SEL) {
  URLData* d = urlData(self);
  rt::release(d->string);
  delete d->text;
  d->text = nullptr;
  d->string = nullptr;
  // Goes last because `d` lies inside the object that the superclass tears down.
  rt::sendSuper<void>(gNSURL, self, rt::sel("dealloc"));
}
// Returns the URL's own string without retaining it, so it lasts only as long as the URL unless
// the caller retains it.
id urlAbsoluteString(id self, SEL) { return urlData(self)->string; }
id urlDescription(id self, SEL) { return urlData(self)->string; }
id urlScheme(id self, SEL) {
  Parts p = split(urlText(self));
  if (p.scheme.empty()) return nil;
  return rt::stringWithUTF8(p.scheme);
}
// The percent-decoded host of the authority, without user information or port; nil when the
// reference has no authority.
id urlHost(id self, SEL) {
  const std::string& text = urlText(self);
  Parts p = split(text);
  if (!p.hasAuthority) return nil;
  std::string_view authority =
      std::string_view(text).substr(p.authorityBegin, p.pathBegin - p.authorityBegin);
  // For "u:p@h:80" the user information goes first, leaving "h:80", and then the port, leaving
  // "h". In the other order, a colon in the user information could be taken for the port's when no
  // port is given.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t colon = authority.rfind(':');
  // A "]" after the last colon means the colon belongs to a bracketed IPv6 address, so "[::1]"
  // stays whole while "[::1]:80" loses its port. The brackets remain in the result.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return rt::stringWithUTF8(percentDecode(authority));
}
// The query, as written (not decoded), without its "?"; nil when there is none.
id urlQuery(id self, SEL) {
  const std::string& text = urlText(self);
  Parts p = split(text);
  // pathEnd may also rest on "#" or the end of the text, and both mean there is no query. In
  // "a?x#y" the query runs from 2 up to 3, giving "x".
  if (p.pathEnd >= text.size() || text[p.pathEnd] != '?') return nil;
  std::size_t end = text.find('#', p.pathEnd);
  if (end == std::string::npos) end = text.size();
  return rt::stringWithUTF8(std::string_view(text).substr(p.pathEnd + 1, end - p.pathEnd - 1));
}
BOOL urlIsFileURL(id self, SEL) {
  return equalsIgnoringCase(split(urlText(self)).scheme, "file") ? YES : NO;
}
// The percent-decoded path, without a trailing slash (except for the root); nil when the
// decoded bytes are not UTF-8.
id urlPath(id self, SEL) {
  const std::string& text = urlText(self);
  Parts p = split(text);
  std::string path =
      percentDecode(std::string_view(text).substr(p.pathBegin, p.pathEnd - p.pathBegin));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return rt::stringWithUTF8(path);
}
// Whether the path names a folder as written: it ends with a slash (an encoded one too).
BOOL urlHasDirectoryPath(id self, SEL) {
  const std::string& text = urlText(self);
  Parts p = split(text);
  const std::string path =
      percentDecode(std::string_view(text).substr(p.pathBegin, p.pathEnd - p.pathBegin));
  return !path.empty() && path.back() == '/' ? YES : NO;
}
BOOL urlIsEqual(id self, SEL, id other) {
  if (other == self) return YES;
  return isURL(other) && urlText(other) == urlText(self) ? YES : NO;
}
std::uintptr_t urlHash(id self, SEL) {
  return static_cast<std::uintptr_t>(std::hash<std::string>{}(urlText(self)));
}

}  // namespace

void defineURLClass() {
  using rt::internal::classMethod;
  using rt::internal::method;
  // Reserves room for URLData in each instance; extraOffset then tells urlData where that room
  // begins.
  Class url = rt::internal::defineClass(rt::internal::gNSObject, "NSURL", sizeof(URLData));
  gNSURL = url;
  gURLOffset = rt::internal::extraOffset(url);
  // The type string lists the result first, then the receiver, the selector and the arguments; it
  // has to match the C++ function's signature.
  classMethod(url, "URLWithString:", &urlWithString, "@@:@");
  classMethod(url, "fileURLWithPath:", &urlFileURLWithPath, "@@:@");
  method(url, "dealloc", &urlDealloc, "v@:");
  method(url, "absoluteString", &urlAbsoluteString, "@@:");
  method(url, "description", &urlDescription, "@@:");
  method(url, "scheme", &urlScheme, "@@:");
  method(url, "host", &urlHost, "@@:");
  method(url, "query", &urlQuery, "@@:");
  method(url, "isFileURL", &urlIsFileURL, "c@:");
  method(url, "path", &urlPath, "@@:");
  method(url, "hasDirectoryPath", &urlHasDirectoryPath, "c@:");
  method(url, "isEqual:", &urlIsEqual, "c@:@");
  method(url, "hash", &urlHash, "I@:");
}

// The text of a string as strict UTF-8; false for nil, a non-string or an unpaired surrogate.
bool strictUTF8(id string, std::string& out) {
  if (!isString(string)) return false;
  std::u16string_view text = textOf(string);
  return utf16ToUtf8(text.data(), text.size(), out);
}

}  // namespace zqv::fnd

extern "C" {

CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef urlString, CFURLRef baseURL) {
  zqv::rt::internal::ensureClassSetup();
  std::string text;
  if (!zqv::fnd::strictUTF8(urlString, text)) return nil;
  if (!zqv::fnd::isValidReference(text)) return nil;
  if (baseURL != nullptr) {
    if (!zqv::fnd::isURL(baseURL)) return nil;
    std::string resolved;
    if (!zqv::fnd::resolve(text, zqv::fnd::urlText(baseURL), resolved)) return nil;
    // Only the resolved text is kept; the new URL holds no link to its base.
    text = std::move(resolved);
  }
  return zqv::fnd::newURL(std::move(text));
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, long pathStyle,
                                       Boolean isDirectory) {
  zqv::rt::internal::ensureClassSetup();
  if (pathStyle != kCFURLPOSIXPathStyle) return nil;
  std::string path;
  if (!zqv::fnd::strictUTF8(filePath, path) || path.empty()) return nil;
  // A POSIX path ends at its first zero byte, so one inside the string could not name a file.
  if (path.find('\0') != std::string::npos) return nil;
  if (path[0] != '/') {
    // A relative path is taken relative to the current directory.
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return nil;
    std::string base(cwd);
    // The root directory already ends in a slash and must not get a second one. Dot segments in
    // the given path are kept as written.
    if (base.empty() || base.back() != '/') base.push_back('/');
    path = base + path;
  }
  if (isDirectory && path.back() != '/') path.push_back('/');
  std::string text = "file://" + zqv::fnd::encodePath(path, true);
  if (!zqv::fnd::isValidReference(text)) return nil;
  return zqv::fnd::newURL(std::move(text));
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url,
                                               CFStringRef pathComponent, Boolean isDirectory) {
  if (!zqv::fnd::isURL(url)) return nil;
  std::string component;
  if (!zqv::fnd::strictUTF8(pathComponent, component)) return nil;
  const std::string& text = zqv::fnd::urlText(url);
  zqv::fnd::Parts p = zqv::fnd::split(text);
  std::string result = text.substr(0, p.pathEnd);
  if (result.size() == p.pathBegin || result.back() != '/') result.push_back('/');
  // A slash inside the component becomes "%2F", so it stays a single segment.
  result += zqv::fnd::encodePath(component, false);
  if (isDirectory && result.back() != '/') result.push_back('/');
  result += text.substr(p.pathEnd);
  if (!zqv::fnd::isValidReference(result)) return nil;
  return zqv::fnd::newURL(std::move(result));
}

CFStringRef CFURLGetString(CFURLRef url) {
  if (!zqv::fnd::isURL(url)) return nil;
  return zqv::fnd::urlData(url)->string;
}
}

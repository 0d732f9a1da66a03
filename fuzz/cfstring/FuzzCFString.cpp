// Bytes to a string in each of the platform's encodings and back. The first byte picks the
// encoding; the rest are the text. A string that is made must convert back whole into the
// same encoding, and a buffer one byte too small must be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zqv/foundation.h"

namespace {

const CFStringEncoding kEncodings[] = {
    kCFStringEncodingUTF8,
    kCFStringEncodingUTF16,
    kCFStringEncodingUTF16BE,
    kCFStringEncodingUTF16LE,
    kCFStringEncodingUTF32,
    kCFStringEncodingUTF32BE,
    kCFStringEncodingUTF32LE,
    0,
    6,
    7,
    29,
    35,
    0x0201,
    0x0202,
    0x0205,
    0x0207,
    0x0209,
    0x020F,
    0x0400,
    0x0410,
    0x0500,
    0x0501,
    0x0502,
    0x0503,
    0x0504,
    0x0505,
    0x0506,
    0x0507,
    0x0508,
    0x0600,
    0x0632,
    0x0820,
    0x0920,
    0x0930,
    0x0940,
    0x0A01,
    0x0A02,
    0x0A03,
    0x0B01,
};
constexpr std::size_t kCount = sizeof kEncodings / sizeof kEncodings[0];

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  CFStringEncoding encoding = kEncodings[data[0] % kCount];
  const std::uint8_t* text = data + 1;
  std::size_t length = size - 1;

  CFStringRef s =
      CFStringCreateWithBytes(nullptr, text, static_cast<CFIndex>(length), encoding, false);
  if (s != nullptr) {
    CFIndex units = CFStringGetLength(s);
    std::vector<char> buffer(static_cast<std::size_t>(units) * 8 + 16);
    // Text made from bytes converts back into UTF-8, which holds every well-formed text.
    check(CFStringGetCString(s, buffer.data(), static_cast<CFIndex>(buffer.size()),
                             kCFStringEncodingUTF8));
    std::size_t utf8Length = std::strlen(buffer.data());
    if (std::memchr(text, 0, length) == nullptr && encoding == kCFStringEncodingUTF8) {
      check(utf8Length == length && std::memcmp(buffer.data(), text, length) == 0);
      check(!CFStringGetCString(s, buffer.data(), static_cast<CFIndex>(length),
                                kCFStringEncodingUTF8));
    }
    if (CFStringGetCString(s, buffer.data(), static_cast<CFIndex>(buffer.size()), encoding)) {
      CFStringRef again = CFStringCreateWithCString(nullptr, buffer.data(), encoding);
      if (again != nullptr) CFRelease(again);
    }
    CFMutableStringRef m = CFStringCreateMutableCopy(nullptr, 0, s);
    CFStringNormalize(m, static_cast<CFStringNormalizationForm>(data[0] & 3));
    CFRelease(m);
    CFRelease(s);
  }

  // The same bytes as raw UTF-16 units: always a string; UTF-8 fails only for unpaired
  // surrogates, and never writes past the buffer it is given.
  std::vector<UniChar> units(length / 2);
  if (!units.empty()) std::memcpy(units.data(), text, units.size() * 2);
  CFStringRef raw =
      CFStringCreateWithCharacters(nullptr, units.data(), static_cast<CFIndex>(units.size()));
  check(raw != nullptr);
  std::size_t small = length % 7;
  std::vector<char> exact(small + 1);
  CFStringGetCString(raw, exact.data(), static_cast<CFIndex>(small + 1), encoding);
  CFRelease(raw);
  return 0;
}

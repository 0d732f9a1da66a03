#include "cocoa/StringConversion.h"

#include <sys/mman.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/HostEntries.h"

namespace {

// The text of a host string starts at the second byte of its buffer.
const char* TextOf(HostString string) { return reinterpret_cast<const char*>(string->buffer) + 1; }

// Each UTF-16 unit takes at most 6 bytes of the buffer (3 bytes of UTF-8 for a unit of the Basic
// Multilingual Plane, 4 for a surrogate pair of two units), so 6 per unit always suffices.
constexpr CFIndex kBytesPerUnit = 6;

// A zero-filled buffer. Large ones are mapped pages, which the system hands out zeroed, so that
// only the pages the text is written into are ever touched; the heap would clear all of them.
class ZeroFilledBuffer {
 public:
  explicit ZeroFilledBuffer(std::size_t size) : size_(size) {
    if (size_ >= kMapAtLeast) {
      void* pages =
          mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      data_ = pages == MAP_FAILED ? nullptr : static_cast<char*>(pages);
      mapped_ = true;
    } else {
      data_ = static_cast<char*>(std::calloc(size_, 1));
    }
  }
  ~ZeroFilledBuffer() {
    if (data_ == nullptr) return;
    if (mapped_) {
      munmap(data_, size_);
    } else {
      std::free(data_);
    }
  }
  ZeroFilledBuffer(const ZeroFilledBuffer&) = delete;
  ZeroFilledBuffer& operator=(const ZeroFilledBuffer&) = delete;
  char* get() const { return data_; }

 private:
  static constexpr std::size_t kMapAtLeast = 256 * 1024;
  std::size_t size_;
  char* data_ = nullptr;
  bool mapped_ = false;
};

CFStringRef MakeCFStringFromUnits(HostString string) {
  // The host's length is a signed 32-bit byte count; an odd last byte is left out.
  const std::int32_t byteLength = static_cast<std::int32_t>(string->length);
  if (byteLength < 0) return nil;
  const CFIndex units = byteLength / 2;
  const char* text = TextOf(string);
  if (reinterpret_cast<std::uintptr_t>(text) % alignof(UniChar) == 0) {
    return CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(text),
                                        units);
  }
  // The text starts one byte into the buffer, so it is usually not aligned for 16-bit reads:
  // the units are copied to aligned storage first.
  std::vector<UniChar> aligned(static_cast<std::size_t>(units));
  if (units > 0) std::memcpy(aligned.data(), text, static_cast<std::size_t>(units) * 2);
  return CFStringCreateWithCharacters(kCFAllocatorDefault, aligned.data(), units);
}

}  // namespace

HostString BuildStringWithEncoding(const char* bytes, std::int32_t byteLength,
                                   std::uint32_t encoding) {
  if (bytes == nullptr || byteLength == 0) return nullptr;
  HostString string = host::REALBuildString(bytes, byteLength);
  if (string == nullptr) return nullptr;
  host::REALSetStringEncoding(string, encoding);
  return string;
}

HostString MakeStringFromCFString(CFStringRef string) {
  if (string == nil) return nullptr;
  const CFIndex units = CFStringGetLength(string);
  if (units <= 0) return nullptr;
  // A buffer size that cannot be expressed is treated as a failed allocation.
  if (units > LONG_MAX / kBytesPerUnit ||
      static_cast<unsigned long>(units) > SIZE_MAX / kBytesPerUnit) {
    return nullptr;
  }
  const CFIndex size = units * kBytesPerUnit;
  ZeroFilledBuffer buffer(static_cast<std::size_t>(size));
  if (buffer.get() == nullptr) return nullptr;
  if (!CFStringGetCString(string, buffer.get(), size, kHostEncodingUTF8)) return nullptr;
  const std::size_t textLength = std::strlen(buffer.get());
  if (textLength > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  return BuildStringWithEncoding(buffer.get(), static_cast<std::int32_t>(textLength),
                                 kHostEncodingUTF8);
}

HostString MakeStringFromNSString(id string) {
  if (string == nil) return nullptr;
  return MakeStringFromCFString(string);
}

CFStringRef MakeCFStringFromString(HostString string) {
  if (string == nullptr) return nil;
  std::uint32_t encoding = host::REALGetStringEncoding(string);
  if (encoding == kHostEncodingUnicode16) return MakeCFStringFromUnits(string);
  if (encoding == kHostEncodingNone) encoding = kCFStringEncodingMacRoman;
  // The text is read up to its zero byte; the byte length is not used.
  return CFStringCreateWithCString(kCFAllocatorDefault, TextOf(string), encoding);
}

id MakeNSStringFromString(HostString string) {
  if (string == nullptr) return nil;
  CFStringRef made = MakeCFStringFromString(string);
  if (made == nil) return nil;
  return zqv::rt::autorelease(made);
}

CFURLRef MakeCFURLfromString(HostString string) {
  if (string == nullptr) return nil;
  CFStringRef text = MakeCFStringFromString(string);
  if (text == nil) return nil;
  CFURLRef url = CFURLCreateWithString(kCFAllocatorDefault, text, nil);
  CFRelease(text);
  return url;
}

id MakeNSURLfromString(HostString string) {
  if (string == nullptr) return nil;
  CFURLRef url = MakeCFURLfromString(string);
  if (url == nil) return nil;
  return zqv::rt::autorelease(url);
}

// Host strings in every encoding become platform strings, URLs, and host strings again.
//
// The first byte of the input picks the encoding the host string is tagged with; the rest is
// the string's bytes. The conversions run against a minimal in-process host that keeps string
// records as the host lays them out. Checked: nothing reads or writes out of bounds, every host
// string made is UTF-8 without a zero byte, and converting it back gives the platform string's
// text up to its first U+0000.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cocoa/StringConversion.h"
#include "host/HostEntries.h"
#include "zqv/foundation.h"

namespace {

struct Record {
  REALstringStruct record;
  std::uint32_t encoding;
};

HostString BuildString(const char* bytes, std::int32_t length) {
  auto* made = new Record{};
  made->record.buffer = new unsigned char[static_cast<std::size_t>(length) + 2];
  made->record.buffer[0] = 0;
  std::memcpy(made->record.buffer + 1, bytes, static_cast<std::size_t>(length));
  made->record.buffer[length + 1] = 0;
  made->record.length = length;
  return &made->record;
}
Record* RecordOf(HostString string) { return reinterpret_cast<Record*>(string); }
void SetEncoding(HostString string, std::uint32_t encoding) {
  RecordOf(string)->encoding = encoding;
}
std::uint32_t GetEncoding(HostString string) { return RecordOf(string)->encoding; }
void Unlock(HostString string) {
  delete[] string->buffer;
  delete RecordOf(string);
}

void* Resolve(const char* name) {
  const std::string entry = name;
  if (entry == "REALBuildString") return reinterpret_cast<void*>(&BuildString);
  if (entry == "REALSetStringEncoding") return reinterpret_cast<void*>(&SetEncoding);
  if (entry == "REALGetStringEncoding") return reinterpret_cast<void*>(&GetEncoding);
  if (entry == "REALUnlockString") return reinterpret_cast<void*>(&Unlock);
  return nullptr;
}

const std::uint32_t kEncodings[] = {
    kHostEncodingUTF8,
    kHostEncodingUnicode16,
    kHostEncodingNone,
    kCFStringEncodingMacRoman,
    kCFStringEncodingWindowsLatin1,
    kCFStringEncodingISOLatin1,
    kCFStringEncodingNextStepLatin,
    kCFStringEncodingASCII,
    kCFStringEncodingNonLossyASCII,
    kCFStringEncodingUTF16BE,
    kCFStringEncodingUTF16LE,
    kCFStringEncodingUTF32,
    0x0202 /* ISO Latin 2 */,
    0x0501 /* Windows Latin 2 */,
    0x0502 /* Windows Cyrillic */,
    0x0503 /* Windows Greek */,
    0x0007 /* Mac Cyrillic */,
    0x0006 /* Mac Greek */,
    0x001D /* Mac Central European */,
    0x0A01 /* Shift-JIS */,
    0x0920 /* EUC-JP */,
    0x0632 /* GB 18030 */,
    0x0A03 /* Big5 */,
    0x0940 /* EUC-KR */,
    0x12345678 /* unknown */,
};

// The text of `string` up to its first U+0000.
std::u16string UpToZero(CFStringRef string) {
  std::u16string text = zqv::rt::toUTF16(string);
  const auto zero = text.find(u'\0');
  return zero == std::u16string::npos ? text : text.substr(0, zero);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  static const bool resolved = (host::SetResolver(&Resolve), true);
  (void)resolved;
  const std::uint32_t encoding = kEncodings[data[0] % (sizeof kEncodings / sizeof kEncodings[0])];
  HostString input = BuildStringWithEncoding(reinterpret_cast<const char*>(data + 1),
                                             static_cast<std::int32_t>(size - 1), encoding);
  if (input == nullptr) return 0;

  CFStringRef platform = MakeCFStringFromString(input);
  if (CFURLRef url = MakeCFURLfromString(input)) CFRelease(url);
  if (platform != nil) {
    HostString back = MakeStringFromCFString(platform);
    if (back != nullptr) {
      const char* text = reinterpret_cast<const char*>(back->buffer) + 1;
      if (std::memchr(text, 0, static_cast<std::size_t>(back->length)) != nullptr) std::abort();
      if (GetEncoding(back) != kHostEncodingUTF8) std::abort();
      CFStringRef again = MakeCFStringFromString(back);
      if (again == nil || zqv::rt::toUTF16(again) != UpToZero(platform)) std::abort();
      CFRelease(again);
      Unlock(back);
    }
    CFRelease(platform);
  }
  Unlock(input);
  return 0;
}

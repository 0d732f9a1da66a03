// CFString creation from bytes and conversion back, through a table from the platform's
// encoding values to ICU converters (and a table of our own where ICU has no converter).
#include <unicode/ucnv.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "foundation/Foundation.h"
#include "zqv/strict_converter.h"

namespace zqv::fnd {
namespace {

enum class Codec {
  kUTF8,
  kUTF16,    // a byte-order mark when present, else the machine's byte order
  kUTF16BE,  // big-endian, a leading U+FEFF is a character
  kUTF16LE,
  kICU,
  kNextStep,
};

struct Encoding {
  CFStringEncoding value;
  Codec codec;
  const char* icuName;  // for kICU
};

// The platform's encoding values and how each is converted.
constexpr Encoding kEncodings[] = {
    {kCFStringEncodingUTF8, Codec::kUTF8, nullptr},
    {kCFStringEncodingUTF16, Codec::kUTF16, nullptr},
    {kCFStringEncodingUTF16BE, Codec::kUTF16BE, nullptr},
    {kCFStringEncodingUTF16LE, Codec::kUTF16LE, nullptr},
    {kCFStringEncodingUTF32, Codec::kICU, "UTF-32"},
    {kCFStringEncodingUTF32BE, Codec::kICU, "UTF-32BE"},
    {kCFStringEncodingUTF32LE, Codec::kICU, "UTF-32LE"},
    {kCFStringEncodingMacRoman, Codec::kICU, "macintosh"},
    {6, Codec::kICU, "x-mac-greek"},             // Mac Greek
    {7, Codec::kICU, "x-mac-cyrillic"},          // Mac Cyrillic
    {29, Codec::kICU, "x-mac-centraleurroman"},  // Mac Central European Roman
    {35, Codec::kICU, "x-mac-turkish"},          // Mac Turkish
    {kCFStringEncodingISOLatin1, Codec::kICU, "ISO-8859-1"},
    {0x0202, Codec::kICU, "ISO-8859-2"},   // ISO Latin 2
    {0x0205, Codec::kICU, "ISO-8859-5"},   // ISO Cyrillic
    {0x0207, Codec::kICU, "ISO-8859-7"},   // ISO Greek
    {0x0209, Codec::kICU, "ISO-8859-9"},   // ISO Latin 5
    {0x020F, Codec::kICU, "ISO-8859-15"},  // ISO Latin 9
    {0x0400, Codec::kICU, "ibm-437"},      // DOS Latin US
    {0x0410, Codec::kICU, "ibm-850"},      // DOS Latin 1
    {kCFStringEncodingWindowsLatin1, Codec::kICU, "windows-1252"},
    {0x0501, Codec::kICU, "windows-1250"},  // Windows Central European
    {0x0502, Codec::kICU, "windows-1251"},  // Windows Cyrillic
    {0x0503, Codec::kICU, "windows-1253"},  // Windows Greek
    {0x0504, Codec::kICU, "windows-1254"},  // Windows Turkish
    {0x0505, Codec::kICU, "windows-1255"},  // Windows Hebrew
    {0x0506, Codec::kICU, "windows-1256"},  // Windows Arabic
    {0x0507, Codec::kICU, "windows-1257"},  // Windows Baltic
    {0x0508, Codec::kICU, "windows-1258"},  // Windows Vietnamese
    {kCFStringEncodingASCII, Codec::kICU, "US-ASCII"},
    {0x0632, Codec::kICU, "GB18030"},
    {0x0820, Codec::kICU, "ISO-2022-JP"},
    {0x0920, Codec::kICU, "EUC-JP"},
    {0x0930, Codec::kICU, "EUC-CN"},
    {0x0940, Codec::kICU, "EUC-KR"},
    {0x0A01, Codec::kICU, "Shift_JIS"},
    {0x0A02, Codec::kICU, "KOI8-R"},
    {0x0A03, Codec::kICU, "Big5"},
    {kCFStringEncodingNextStepLatin, Codec::kNextStep, nullptr},
};

// Null means that the table does not have the value; decodeBytes, encodeText and encodingAvailable
// each take that as a failure.
const Encoding* findEncoding(CFStringEncoding value) {
  for (const Encoding& e : kEncodings) {
    if (e.value == value) return &e;
  }
  return nullptr;
}

// NextStep Latin, bytes 0x80-0xFF (0x00-0x7F are ASCII); 0 marks the four unassigned bytes.
constexpr char16_t kNextStepHigh[128] = {
    0x00A0, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C7,  // 80
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // 88
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D9,  // 90
    0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00B5, 0x00D7, 0x00F7,  // 98
    0x00A9, 0x00A1, 0x00A2, 0x00A3, 0x2044, 0x00A5, 0x0192, 0x00A7,  // A0
    0x00A4, 0x2019, 0x201C, 0x00AB, 0x2039, 0x203A, 0xFB01, 0xFB02,  // A8
    0x00AE, 0x2013, 0x2020, 0x2021, 0x00B7, 0x00A6, 0x00B6, 0x2022,  // B0
    0x201A, 0x201E, 0x201D, 0x00BB, 0x2026, 0x2030, 0x00AC, 0x00BF,  // B8
    0x00B9, 0x02CB, 0x00B4, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9,  // C0
    0x00A8, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7, 0x2014, 0x00B1,  // C8
    0x00BC, 0x00BD, 0x00BE, 0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4,  // D0
    0x00E5, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00C6,  // D8
    0x00ED, 0x00AA, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x0141, 0x00D8,  // E0
    0x0152, 0x00BA, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00E6,  // E8
    0x00F9, 0x00FA, 0x00FB, 0x0131, 0x00FC, 0x00FD, 0x0142, 0x00F8,  // F0
    0x0153, 0x00DF, 0x00FE, 0x00FF, 0,      0,      0,      0,       // F8
};

bool machineIsLittleEndian() {
  // The number 1 is stored as the bytes 01 00 on a little-endian machine and as 00 01 on a
  // big-endian one, so the first byte tells.
  const std::uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// True when every surrogate in `text` is part of a pair.
bool wellFormedUTF16(std::u16string_view text) {
  // A trial conversion without a buffer: ICU walks the text and counts. Good text normally ends in
  // a buffer overflow error, as there is no room, so U_FAILURE would be the wrong test; just the
  // two codes for a bad character count.
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_CHAR_FOUND;
}

id decodeUTF16(const std::uint8_t* bytes, std::size_t n, Codec codec) {
  // Half a unit at the end fails the whole conversion.
  if (n % 2 != 0) return nil;
  bool little = codec == Codec::kUTF16LE;
  // Just the codec without a fixed order looks for a byte-order mark, and drops it. FE FF 00 41
  // becomes big-endian with one unit left, U+0041. With kUTF16BE the same bytes give two units,
  // U+FEFF and U+0041.
  if (codec == Codec::kUTF16) {
    little = machineIsLittleEndian();
    if (n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
      little = true;
      bytes += 2;
      n -= 2;
    } else if (n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
      little = false;
      bytes += 2;
      n -= 2;
    }
  }
  const std::size_t count = n / 2;
  return newStringFilled(count, [&](char16_t* units) -> std::ptrdiff_t {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t a = bytes[2 * i];
      std::uint8_t b = bytes[2 * i + 1];
      // The bytes 41 00 give 0x0041 when read as little-endian and 0x4100 as big-endian.
      units[i] = static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b));
    }
    // Checked once the units are put together: a lone 0xD800 makes the whole conversion fail.
    if (!wellFormedUTF16(std::u16string_view(units, count))) return -1;
    return static_cast<std::ptrdiff_t>(count);
  });
}

using zqv::icu::Converter;

id decodeICU(const char* name, const std::uint8_t* bytes, std::size_t n) {
  // ICU takes lengths as int32_t. The largest n let through is 1073741823, for which the room
  // below is 2147483647, exactly the largest int32_t.
  if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 2)) return nil;
  Converter c = zqv::icu::openStrictConverter(name);
  if (!c) return nil;
  // No encoding of the table gives more than two UTF-16 units per byte.
  const std::size_t room = n * 2 + 1;
  return newStringFilled(room, [&](char16_t* units) -> std::ptrdiff_t {
    UErrorCode status = U_ZERO_ERROR;
    int32_t produced =
        ucnv_toUChars(c.get(), units, static_cast<int32_t>(room),
                      reinterpret_cast<const char*>(bytes), static_cast<int32_t>(n), &status);
    // The one unit beyond n * 2 is for the terminating zero that ucnv_toUChars adds. If that did
    // not fit, the output filled the room, more than the bound allows for, and the result is
    // refused.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return -1;
    return produced;
  });
}

bool encodeICU(const char* name, std::u16string_view text, std::string& out) {
  Converter c = zqv::icu::openStrictConverter(name);
  if (!c) return false;
  // ICU's macro adds 10 characters to the length before it multiplies, so for one unit this is 11
  // times the converter's largest character size. That is generous: with one byte a character, a
  // text of 5 units gets 5 * 11 + 8 = 63 bytes.
  int32_t maxBytes = UCNV_GET_MAX_BYTES_FOR_STRING(1, ucnv_getMaxCharSize(c.get()));
  // Keeps the size computed below within int32_t, dividing first so that the test itself cannot
  // overflow.
  if (text.size() + 1 >
      static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / maxBytes) - 8) {
    return false;
  }
  out.resize(text.size() * static_cast<std::size_t>(maxBytes) + 8);
  UErrorCode status = U_ZERO_ERROR;
  int32_t produced = ucnv_fromUChars(c.get(), out.data(), static_cast<int32_t>(out.size()),
                                     text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return false;
  // Cuts the estimate down to what was written. After a failure `out` still has its enlarged size,
  // so callers must not use it when the result is false.
  out.resize(static_cast<std::size_t>(produced));
  return true;
}

id decodeNextStep(const std::uint8_t* bytes, std::size_t n) {
  // One byte gives one unit, so n units are exactly enough.
  return newStringFilled(n, [&](char16_t* units) -> std::ptrdiff_t {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t b = bytes[i];
      if (b < 0x80) {
        units[i] = b;
      } else {
        char16_t c = kNextStepHigh[b - 0x80];
        // The mark for an unassigned byte cannot be confused with a real zero byte, which is below
        // 0x80 and was handled above.
        if (c == 0) return -1;
        units[i] = c;
      }
    }
    return static_cast<std::ptrdiff_t>(n);
  });
}

bool encodeNextStep(std::u16string_view text, std::string& out) {
  // One byte for each unit. A character outside the basic plane comes as two surrogates, which the
  // table does not have, so such text fails.
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c < 0x80) {
      out[i] = static_cast<char>(c);
      continue;
    }
    int found = -1;
    // The table is searched backwards, from character to position: U+00A0 is found at 0 and
    // becomes the byte 0x80. The unassigned places hold 0 and cannot match, as c is at least 0x80
    // here.
    for (int k = 0; k < 128; ++k) {
      if (kNextStepHigh[k] == c) {
        found = k;
        break;
      }
    }
    if (found < 0) return false;
    out[i] = static_cast<char>(0x80 + found);
  }
  return true;
}

}  // namespace

// Decodes all of the bytes, or nothing.
id decodeBytes(const std::uint8_t* bytes, std::size_t n, CFStringEncoding encoding, bool external) {
  // The encoding is looked up before the length is tested, so an unknown encoding gives nil even
  // for no bytes at all.
  const Encoding* e = findEncoding(encoding);
  if (e == nullptr) return nil;
  // `bytes` may be null when n is 0, so this case ends before a codec gets the pointer.
  if (n == 0) return newString(std::u16string_view());
  switch (e->codec) {
    case Codec::kUTF8:
      // The UTF-8 mark goes only when the caller says that the bytes are an external
      // representation. UTF-16 does not look at that flag: there the codec alone decides.
      if (external && n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        bytes += 3;
        n -= 3;
      }
      return newStringFromUTF8(reinterpret_cast<const char*>(bytes), n);
    case Codec::kUTF16:
    case Codec::kUTF16BE:
    case Codec::kUTF16LE:
      return decodeUTF16(bytes, n, e->codec);
    case Codec::kICU:
      return decodeICU(e->icuName, bytes, n);
    case Codec::kNextStep:
      return decodeNextStep(bytes, n);
  }
  return nil;
}

// Encodes the whole text, or fails.
bool encodeText(std::u16string_view text, CFStringEncoding encoding, std::string& out) {
  const Encoding* e = findEncoding(encoding);
  if (e == nullptr) return false;
  switch (e->codec) {
    case Codec::kUTF8:
      return utf16ToUtf8(text.data(), text.size(), out);
    case Codec::kUTF16:
    case Codec::kUTF16BE:
    case Codec::kUTF16LE: {
      // A string can hold unpaired surrogates, since CFStringCreateWithCharacters takes units
      // unchecked, so they are refused here before anything is written.
      if (!wellFormedUTF16(text)) return false;
      bool little =
          e->codec == Codec::kUTF16LE || (e->codec == Codec::kUTF16 && machineIsLittleEndian());
      // No byte-order mark is written, for kUTF16 either. U+20AC becomes AC 20 in little-endian
      // order and 20 AC in big-endian order.
      out.resize(text.size() * 2);
      for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<std::uint16_t>(text[i]);
        out[2 * i] = static_cast<char>(little ? (c & 0xFF) : (c >> 8));
        out[2 * i + 1] = static_cast<char>(little ? (c >> 8) : (c & 0xFF));
      }
      return true;
    }
    case Codec::kICU:
      return encodeICU(e->icuName, text, out);
    case Codec::kNextStep:
      return encodeNextStep(text, out);
  }
  return false;
}

bool encodingAvailable(CFStringEncoding encoding) {
  const Encoding* e = findEncoding(encoding);
  if (e == nullptr) return false;
  if (e->codec != Codec::kICU) return true;
  // An entry in the table does not prove that the installed ICU has the converter, as its data can
  // be built without some. Opening it is the test.
  return zqv::icu::openStrictConverter(e->icuName) != nullptr;
}

}  // namespace zqv::fnd

// ---- CoreFoundation string functions ---------------------------------------------------------

using zqv::fnd::textOf;

extern "C" {

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const std::uint8_t* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation) {
  // Class setup comes before a string is made, because a C caller may come here without having
  // used a class first.
  zqv::rt::internal::ensureClassSetup();
  // A null pointer is accepted with a length of 0 and then gives the empty string, if the encoding
  // is known.
  if (numBytes < 0 || (bytes == nullptr && numBytes != 0)) return nil;
  return zqv::fnd::decodeBytes(bytes, static_cast<std::size_t>(numBytes), encoding,
                               isExternalRepresentation != 0);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding) {
  if (cStr == nullptr) return nil;
  // The bytes end at the first zero byte. They are not passed as an external representation, so a
  // leading UTF-8 mark is not removed here.
  return CFStringCreateWithBytes(alloc, reinterpret_cast<const std::uint8_t*>(cStr),
                                 static_cast<CFIndex>(std::strlen(cStr)), encoding, false);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
  zqv::rt::internal::ensureClassSetup();
  if (numChars < 0 || (chars == nullptr && numChars != 0)) return nil;
  const auto count = static_cast<std::size_t>(numChars);
  // The units are copied as they are, without the surrogate check of decodeUTF16. memcpy is
  // skipped for a count of 0, where `chars` may be null.
  return zqv::fnd::newStringFilled(count, [&](char16_t* units) {
    if (count > 0) std::memcpy(units, chars, count * sizeof(char16_t));
    return static_cast<std::ptrdiff_t>(count);
  });
}

// Counts UTF-16 units, not characters: U+1F600 counts as 2.
CFIndex CFStringGetLength(CFStringRef str) { return static_cast<CFIndex>(textOf(str).size()); }

UniChar CFStringGetCharacterAtIndex(CFStringRef str, CFIndex idx) {
  std::u16string_view text = textOf(str);
  // An index outside the text gives 0 and raises nothing, so a caller cannot tell it from a real
  // U+0000 without the length.
  if (idx < 0 || static_cast<std::size_t>(idx) >= text.size()) return 0;
  return text[static_cast<std::size_t>(idx)];
}

Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  if (str == nullptr || buffer == nullptr || bufferSize <= 0) return false;
  std::u16string_view text = textOf(str);
  if (encoding == kCFStringEncodingUTF8) {
    // Straight into the caller's buffer: no copy of the text on the way.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
    // ICU takes the capacity as int32_t, so a larger buffer is used up to that limit.
    int32_t capacity = bufferSize > std::numeric_limits<int32_t>::max()
                           ? std::numeric_limits<int32_t>::max()
                           : static_cast<int32_t>(bufferSize);
    int32_t produced = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(buffer, capacity, &produced, text.data(), static_cast<int32_t>(text.size()),
                &status);
    // Text that fills the buffer exactly is no failure to ICU, just a warning, so the room for the
    // zero is tested here: "abc" needs a bufferSize of 4, and 3 answers false. On failure the
    // buffer may already hold part of the text.
    if (U_FAILURE(status) || produced >= capacity) return false;
    buffer[produced] = '\0';
    return true;
  }
  std::string bytes;
  if (!zqv::fnd::encodeText(text, encoding, bytes)) return false;
  // Tested before the copy, so a text that is too long leaves the buffer as it was. "ab" in UTF-16
  // is 4 bytes and needs 5, as a single zero byte is added.
  if (bytes.size() + 1 > static_cast<std::size_t>(bufferSize)) return false;
  std::memcpy(buffer, bytes.data(), bytes.size());
  buffer[bytes.size()] = '\0';
  return true;
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex maxLength, CFStringRef str) {
  zqv::rt::internal::ensureClassSetup();
  std::u16string_view text = textOf(str);
  // A maxLength of 0 means no limit; with any other, a text that is already longer gives nil and
  // is not cut.
  if (maxLength < 0 || (maxLength > 0 && text.size() > static_cast<std::size_t>(maxLength))) {
    return nil;
  }
  return zqv::fnd::newString(text, zqv::fnd::gNSMutableString);
}

void CFStringNormalize(CFMutableStringRef str, CFStringNormalizationForm form) {
  // Nothing is reported to the caller: for a string that is not mutable, an unknown form or an ICU
  // error, the text stays as it was.
  if (str == nullptr || !zqv::rt::isKindOf(str, zqv::fnd::gNSMutableString)) return;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = nullptr;
  switch (form) {
    case kCFStringNormalizationFormD:
      // The normalizers are shared instances that belong to ICU and must not be closed.
      normalizer = unorm2_getNFDInstance(&status);
      break;
    case kCFStringNormalizationFormKD:
      normalizer = unorm2_getNFKDInstance(&status);
      break;
    case kCFStringNormalizationFormC:
      normalizer = unorm2_getNFCInstance(&status);
      break;
    case kCFStringNormalizationFormKC:
      normalizer = unorm2_getNFKCInstance(&status);
      break;
    default:
      return;
  }
  if (U_FAILURE(status) || normalizer == nullptr) return;
  std::u16string_view text = textOf(str);
  if (text.empty()) return;
  // The first call has no buffer and just measures, so an overflow error is the expected answer.
  // U+00E9 in form D needs 2 units, e and U+0301; form C turns these two back into 1.
  int32_t needed = unorm2_normalize(normalizer, text.data(), static_cast<int32_t>(text.size()),
                                    nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return;
  std::u16string result(static_cast<std::size_t>(needed), u'\0');
  // ICU functions return at once when the status they are given is already a failure, so the
  // expected overflow must be cleared before the real call.
  status = U_ZERO_ERROR;
  unorm2_normalize(normalizer, text.data(), static_cast<int32_t>(text.size()), result.data(),
                   needed, &status);
  if (U_FAILURE(status)) return;
  // `text` is a view of the string itself, so the result is built apart and put in place as the
  // last step.
  zqv::fnd::setText(str, std::move(result));
}

Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding) {
  return zqv::fnd::encodingAvailable(encoding) ? 1 : 0;
}
}

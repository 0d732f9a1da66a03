/*
 * Makes and frees host string records and converts text between their encodings and UTF-8, with
 * ICU doing the conversion. A string starts in allocateString with one hold; bytesOf gives a view
 * of its text, which decodeText can turn into UTF-8 by way of UTF-16. The opposite direction
 * starts from UTF-8 and passes through UTF-16 as well on its way to Mac Roman. Decoding reports
 * bad input by throwing HostError, while the conversions from UTF-8 answer nullopt and leave the
 * reaction to the caller.
 */
#include "HostStrings.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "zqv/host/Runtime.h"
#include "zqv/strict_converter.h"

namespace zqv::host::detail {
namespace {

// The converter names for the encoding values that host strings carry.
const char* converterName(std::uint32_t encoding) {
  constexpr bool little = std::endian::native == std::endian::little;
  switch (encoding) {
    case 0x0000:  // Mac Roman
    case 0xFFFF:  // no encoding: read as Mac Roman
      return "macintosh";
    case 0x0201:
      return "ISO-8859-1";
    case 0x0500:
      return "windows-1252";
    case 0x0600:
      return "US-ASCII";
    case 0x08000100:
      return "UTF-8";
    case 0x10000100:
      return "UTF-16BE";
    case 0x14000100:
      return "UTF-16LE";
    case 0x0c000100:
      // This value follows the machine's byte order, unlike the two below, which fix it.
      return little ? "UTF-32LE" : "UTF-32BE";
    case 0x18000100:
      return "UTF-32BE";
    case 0x1c000100:
      return "UTF-32LE";
    default:
      return nullptr;
  }
}

using zqv::icu::Converter;

std::optional<std::string> utf8FromUtf16(const char16_t* units, std::size_t count) {
  if (count == 0) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  // A first pass without a buffer only measures the length. ICU reports that as
  // U_BUFFER_OVERFLOW_ERROR, which is expected here; an unpaired surrogate gives another error and
  // ends in nullopt.
  u_strToUTF8(nullptr, 0, &needed, units, static_cast<int32_t>(count), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed), '\0');
  // ICU functions do nothing when status already holds a failure, so it must be reset before the
  // second pass.
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), needed, nullptr, units, static_cast<int32_t>(count), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

}  // namespace

StringBox* allocateString(const char* bytes, std::size_t length, std::uint32_t encoding) {
  // Two bytes more than the text: the length byte in front and the zero byte behind. "abc" takes
  // five bytes: 3, a, b, c, 0.
  auto* buffer = static_cast<unsigned char*>(std::malloc(length + 2));
  if (buffer == nullptr) return nullptr;
  auto* box = new (std::nothrow) StringBox{};
  if (box == nullptr) {
    std::free(buffer);
    return nullptr;
  }
  // The length byte stops at 255, so for a text of 300 bytes only record.length tells the true
  // size.
  buffer[0] = static_cast<unsigned char>(length > 255 ? 255 : length);
  if (length != 0) std::memcpy(buffer + 1, bytes, length);
  buffer[length + 1] = 0;
  box->record.hostWord0 = kStringMagic;
  box->record.buffer = buffer;
  box->record.hostWord2 = 0;
  box->record.length = static_cast<std::intptr_t>(length);
  box->encoding = encoding;
  box->holds.store(1);
  return box;
}

// Does not look at holds; the caller must know that the last one is gone. Buffer and box come from
// malloc and new, so each needs its own kind of release.
void freeString(StringBox* box) {
  box->record.hostWord0 = 0;
  std::free(box->record.buffer);
  delete box;
}

// A missing record or buffer and a zero or negative length all give an empty view. The view
// borrows the buffer and must not be used after the string is freed.
std::string_view bytesOf(const REALstringStruct* record) {
  if (record == nullptr || record->buffer == nullptr || record->length <= 0) return {};
  return {reinterpret_cast<const char*>(record->buffer + 1),
          static_cast<std::size_t>(record->length)};
}

std::string decodeText(std::string_view bytes, std::uint32_t encoding) {
  if (encoding == kEncodingUTF16) {
    std::u16string units(bytes.size() / 2, u'\0');
    // The text starts one byte into its buffer and so may not be aligned for char16_t; copying
    // avoids reading it in place. Five bytes make two units, and four bytes are copied.
    if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * 2);
    auto text = utf8FromUtf16(units.data(), units.size());
    if (!text) throw HostError("the host string is not valid UTF-16");
    return *text;
  }
  const char* name = converterName(encoding);
  // Checked before the test for empty text, so an unknown encoding is an error even for an empty
  // string.
  if (name == nullptr) throw HostError("unknown host string encoding " + hex(encoding));
  if (bytes.empty()) return {};
  Converter converter = zqv::icu::openStrictConverter(name);
  if (!converter) throw HostError(std::string("no converter for ") + name);
  // Two units for each byte is more than these encodings can produce, so one pass is enough
  // without measuring first.
  std::u16string units(bytes.size() * 2 + 2, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t count = ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(units.data()),
                                      static_cast<int32_t>(units.size()), bytes.data(),
                                      static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status))
    throw HostError("the host string's bytes are not valid in encoding " + hex(encoding));
  auto text = utf8FromUtf16(units.data(), static_cast<std::size_t>(count));
  if (!text) throw HostError("the host string's text cannot be written as UTF-8");
  return *text;
}

// Measures first and converts second, like utf8FromUtf16. The length is in UTF-16 units: a
// four-byte UTF-8 character becomes two of them.
std::optional<std::u16string> utf16FromUtf8(std::string_view utf8) {
  if (utf8.empty()) return std::u16string();
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8(nullptr, 0, &needed, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), needed, nullptr, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

std::optional<std::string> macRomanFromUtf8(std::string_view utf8) {
  auto units = utf16FromUtf8(utf8);
  if (!units) return std::nullopt;
  if (units->empty()) return std::string();
  Converter converter = zqv::icu::openStrictConverter("macintosh");
  // A converter that cannot be opened gives the same nullopt as text that cannot be converted.
  if (!converter) return std::nullopt;
  std::string out(units->size() * 4 + 4, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t count = ucnv_fromUChars(
      converter.get(), out.data(), static_cast<int32_t>(out.size()),
      reinterpret_cast<const UChar*>(units->data()), static_cast<int32_t>(units->size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // The buffer was made larger than needed, so it is cut to the bytes actually written.
  out.resize(static_cast<std::size_t>(count));
  return out;
}

}  // namespace zqv::host::detail

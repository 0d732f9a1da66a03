// Text positions: host strings count positions in UTF-16 units, a C++ program holds its text as
// UTF-8; the bytes that a range of units covers.
#include <algorithm>

#include "zqv/host/Runtime.h"

namespace zqv::host {

namespace {

// The length of the UTF-8 sequence that starts at `text[i]`, or 0 when no valid sequence starts
// there (a stray continuation byte, an overlong form, a surrogate, a value beyond U+10FFFF, a
// sequence cut short).
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

ByteRange utf8RangeOfUtf16(std::string_view utf8, std::int64_t position, std::int64_t length) {
  const std::int64_t first = position < 0 ? 0 : position;
  const std::int64_t end = length <= 0 ? first : first + length;
  ByteRange range{utf8.size(), 0};
  bool begun = false;
  std::int64_t unit = 0;  // the UTF-16 unit at which byte i begins
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t bytes = std::max<std::size_t>(sequenceLength(utf8, i), 1);
    const std::int64_t units = bytes == 4 ? 2 : 1;
    // A character belongs to the range when any of its units does.
    if (!begun && unit + units > first) {
      range.offset = i;
      begun = true;
    }
    if (begun && unit >= end) break;
    unit += units;
    i += bytes;
  }
  if (!begun) return ByteRange{utf8.size(), 0};
  range.length = length <= 0 ? 0 : i - range.offset;
  return range;
}

std::string_view utf8SliceOfUtf16(std::string_view utf8, std::int64_t position,
                                  std::int64_t length) {
  const ByteRange range = utf8RangeOfUtf16(utf8, position, length);
  return utf8.substr(range.offset, range.length);
}

}  // namespace zqv::host

// Host string records and the conversion of their bytes between encodings.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zqv/plugin_abi.h"

namespace zqv::host::detail {

// A host string as this runtime makes it. The record comes first, so a HostString is the
// address of the box. Word 0 of the record holds kStringMagic while the string is alive.
struct StringBox {
  REALstringStruct record;
  std::uint32_t encoding;
  std::atomic<std::int32_t> holds;
};
inline constexpr ZqvWord kStringMagic = 0x5A515653;  // "ZQVS"

// A new box with one hold. The buffer holds a length byte (at most 255), the text and a zero
// byte. Null when memory runs out.
StringBox* allocateString(const char* bytes, std::size_t length, std::uint32_t encoding);
void freeString(StringBox* box);

// The text bytes of a record: from the buffer's second byte, `length` bytes.
std::string_view bytesOf(const REALstringStruct* record);

// The bytes read in `encoding`, as UTF-8. 0x100 is UTF-16 in machine byte order (an odd last
// byte is left out), 0xFFFF is read as Mac Roman. HostError when the bytes are not valid in
// that encoding or the encoding is unknown.
std::string decodeText(std::string_view bytes, std::uint32_t encoding);
// UTF-8 to UTF-16; nullopt for invalid UTF-8.
std::optional<std::u16string> utf16FromUtf8(std::string_view utf8);
// UTF-8 to Mac Roman; nullopt when a character has no Mac Roman form.
std::optional<std::string> macRomanFromUtf8(std::string_view utf8);

}  // namespace zqv::host::detail

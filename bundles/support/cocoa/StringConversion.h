// Conversion between host strings and platform strings and URLs.
//
// Host strings made here are always UTF-8, and none is ever of length 0: the null HostString
// stands for the empty string. Functions named with CF answer new objects that the caller
// releases with CFRelease; functions named with NS answer the same objects autoreleased into the
// pool in place. None of them raises or catches an exception of its own; a failure gives null or
// nil and reports nothing.
#pragma once

#include <cstdint>

#include "zqv/foundation.h"
#include "zqv/plugin_abi.h"

// The encoding values a host string can carry besides the platform's own.
enum : std::uint32_t {
  kHostEncodingUTF8 = 0x08000100,
  kHostEncodingUnicode16 = 0x100,  // UTF-16 units in the machine's byte order
  kHostEncodingNone = 0xFFFF,      // read as Mac Roman
};

// A new host string of `byteLength` bytes tagged with `encoding`; null for no bytes, a length of
// 0, or when the host makes no string.
HostString BuildStringWithEncoding(const char* bytes, std::int32_t byteLength,
                                   std::uint32_t encoding);
// A new UTF-8 host string with the text of `string` up to its first U+0000; null for nil, an
// empty text, or a text that cannot be written as UTF-8.
HostString MakeStringFromCFString(CFStringRef string);
HostString MakeStringFromNSString(id string);
// A new platform string read from `string` in its encoding; nil for null or undecodable text.
CFStringRef MakeCFStringFromString(HostString string);
id MakeNSStringFromString(HostString string);
// A new URL from the text of `string`; nil when the text is no URL.
CFURLRef MakeCFURLfromString(HostString string);
id MakeNSURLfromString(HostString string);

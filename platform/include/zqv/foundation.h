// The platform's strings, URLs, collections, numbers, exceptions and log.
//
// CFString and NSString are the same objects, and so are CFURL and NSURL: the CF names below
// are plain aliases of `id`. Functions named with Create or Copy answer a new object that the
// caller releases with CFRelease (or `release`); the NS class messages answer autoreleased
// objects. Strings are stored as UTF-16.
//
// Classes registered by the platform: NSObject, NSString, NSMutableString, NSURL, NSArray,
// NSMutableArray, NSDictionary, NSMutableDictionary, NSNumber, NSException, NSAutoreleasePool.
// Messages they answer, besides those of NSObject (`alloc`, `init`, `retain`, `release`,
// `autorelease`, `dealloc`, `retainCount`, `class`, `respondsToSelector:`, `isKindOfClass:`,
// `description`, `isEqual:`, `hash`):
//   NSString: +stringWithUTF8String: +stringWithFormat: (see NSStringWithFormat) -length
//     -characterAtIndex: -UTF8String -isEqualToString: -intValue
//   NSURL: +URLWithString: +fileURLWithPath: -absoluteString -path -scheme -host -query
//          -isFileURL -hasDirectoryPath
//   NSArray: +array -count -objectAtIndex: (raises "NSRangeException" out of range)
//   NSMutableArray: -addObject:
//   NSDictionary: +dictionary -count -objectForKey: -allKeys
//   NSMutableDictionary: -setObject:forKey:
//   NSNumber: +numberWithInt: +numberWithDouble: +numberWithBool: -intValue -doubleValue
//     -boolValue
//   NSException: +exceptionWithName:reason:userInfo: -initWithName:reason:userInfo: -name
//     -reason -userInfo -raise
//   NSAutoreleasePool: -init makes it the thread's current pool; -release (or -drain) drains it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "zqv/objc.h"

extern "C" {
typedef id CFTypeRef;
typedef id CFStringRef;
typedef id CFMutableStringRef;
typedef id CFURLRef;
typedef id CFAllocatorRef;
typedef long CFIndex;
typedef std::uint32_t CFStringEncoding;
typedef std::uint16_t UniChar;
typedef unsigned char Boolean;
typedef long CFStringNormalizationForm;

typedef id NSString;  // for documentation only: an NSString object
}

#define kCFAllocatorDefault ((CFAllocatorRef) nullptr)

// Encoding values, as the platform numbers them.
enum : CFStringEncoding {
  kCFStringEncodingMacRoman = 0,
  kCFStringEncodingWindowsLatin1 = 0x0500,
  kCFStringEncodingISOLatin1 = 0x0201,
  kCFStringEncodingNextStepLatin = 0x0B01,
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingUnicode = 0x0100,
  kCFStringEncodingUTF8 = 0x08000100,
  kCFStringEncodingNonLossyASCII = 0x0BFF,
  kCFStringEncodingUTF16 = 0x0100,
  kCFStringEncodingUTF16BE = 0x10000100,
  kCFStringEncodingUTF16LE = 0x14000100,
  kCFStringEncodingUTF32 = 0x0c000100,
  kCFStringEncodingUTF32BE = 0x18000100,
  kCFStringEncodingUTF32LE = 0x1c000100,
  kCFStringEncodingInvalidId = 0xffffffffU,
};

enum : CFStringNormalizationForm {
  kCFStringNormalizationFormD = 0,
  kCFStringNormalizationFormKD = 1,
  kCFStringNormalizationFormC = 2,
  kCFStringNormalizationFormKC = 3,
};

extern "C" {
// ---- CoreFoundation strings -------------------------------------------------------------------
// Reads `cStr` up to its zero byte in `encoding`; nil when the bytes are not valid in that
// encoding or the encoding is unknown.
ZQV_PLATFORM_API CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                                       CFStringEncoding encoding);
// Bytes of a given length (zero bytes included) in `encoding`; nil when invalid.
ZQV_PLATFORM_API CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc,
                                                     const std::uint8_t* bytes, CFIndex numBytes,
                                                     CFStringEncoding encoding,
                                                     Boolean isExternalRepresentation);
// `numChars` UTF-16 units, taken as they are (unpaired surrogates included).
ZQV_PLATFORM_API CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc,
                                                          const UniChar* chars, CFIndex numChars);
ZQV_PLATFORM_API CFIndex CFStringGetLength(CFStringRef str);
ZQV_PLATFORM_API UniChar CFStringGetCharacterAtIndex(CFStringRef str, CFIndex idx);
// Writes the text and a zero byte into `buffer`. False, with nothing promised about the
// buffer, when it is too small or the encoding cannot hold the text (an unpaired surrogate
// cannot be written as UTF-8).
ZQV_PLATFORM_API Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize,
                                            CFStringEncoding encoding);
// A new mutable string with the same text; `maxLength` 0 means no limit.
ZQV_PLATFORM_API CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc,
                                                              CFIndex maxLength, CFStringRef str);
ZQV_PLATFORM_API void CFStringNormalize(CFMutableStringRef str, CFStringNormalizationForm form);
// True when the platform can convert to and from `encoding`.
ZQV_PLATFORM_API Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding);

// ---- CoreFoundation URLs ----------------------------------------------------------------------
// Accepts exactly the URI references of RFC 3986 (relative ones too, resolved against
// `baseURL` when one is given); nil for anything else.
ZQV_PLATFORM_API CFURLRef CFURLCreateWithString(CFAllocatorRef alloc, CFStringRef urlString,
                                                CFURLRef baseURL);
// A file URL for an absolute POSIX path; `isDirectory` adds the trailing slash.
ZQV_PLATFORM_API CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef alloc, CFStringRef filePath,
                                                        long pathStyle, Boolean isDirectory);
// Appends one path component, percent-encoding what a path component needs.
ZQV_PLATFORM_API CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef alloc, CFURLRef url,
                                                                CFStringRef pathComponent,
                                                                Boolean isDirectory);
ZQV_PLATFORM_API CFStringRef CFURLGetString(CFURLRef url);  // not retained

// ---- Any object -------------------------------------------------------------------------------
ZQV_PLATFORM_API CFTypeRef CFRetain(CFTypeRef object);
ZQV_PLATFORM_API void CFRelease(CFTypeRef object);
// Writes the object's description as one line to standard error (see zqv/testing/platform_testing.h
// to capture it).
ZQV_PLATFORM_API void CFShow(CFTypeRef object);

// ---- Log --------------------------------------------------------------------------------------
// One line on standard error: time, process name and pid, then the formatted text. `format` is
// an NSString with the conversions of NSStringWithFormat.
ZQV_PLATFORM_API void NSLog(id format, ...);
ZQV_PLATFORM_API void NSLogv(id format, va_list args);
}

#define kCFURLPOSIXPathStyle 0L

namespace zqv::rt {
// Formatting as `+[NSString stringWithFormat:]` does it: %@ takes an object and writes its
// `description` (nil writes "(null)"), %d %i %u %x %X %o %ld %lu %lld %llu %zu %c %s %f %g %e
// %p %% as in C. Answers an autoreleased string.
ZQV_PLATFORM_API id NSStringWithFormat(id format, ...);
ZQV_PLATFORM_API id NSStringWithFormatV(id format, va_list args);

// Convenience for the platform's own C++ code and for tests: strings from and to UTF-8.
// `makeString` answers a new string (retain count 1) or nil when `utf8` is not valid UTF-8.
ZQV_PLATFORM_API id makeString(std::string_view utf8);
// An autoreleased string, as +stringWithUTF8String: gives it.
ZQV_PLATFORM_API id stringWithUTF8(std::string_view utf8);
// The text of a string as UTF-8 (unpaired surrogates become U+FFFD); empty for nil.
ZQV_PLATFORM_API std::string toUTF8(id string);
ZQV_PLATFORM_API std::u16string toUTF16(id string);
// The description of any object, as %@ writes it.
ZQV_PLATFORM_API std::string describe(id object);
}  // namespace zqv::rt

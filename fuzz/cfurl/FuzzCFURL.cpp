// URL references from arbitrary text, and a path component appended to those accepted. The
// input's first zero byte, if any, separates the reference from the component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zqv/foundation.h"
#include "zqv/objc.h"

using namespace zqv::rt;

// Each half of the input becomes a string by itself, so text that is not valid UTF-8 in one half
// skips only the calls that need it. Apart from the kept-text check, results are dropped: those
// calls only have to survive the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* split = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  std::size_t first = split != nullptr ? static_cast<std::size_t>(split - data) : size;
  // For the five bytes "ab", zero, "cd", first is 2 and restAt is 3. Without a zero byte both
  // equal size, which leaves the component empty.
  std::size_t restAt = split != nullptr ? first + 1 : size;

  // Holds whatever the message sends below autorelease, so that nothing piles up from run to run.
  id pool = newObject(lookUpClass("NSAutoreleasePool"));
  CFStringRef text = CFStringCreateWithBytes(nullptr, data, static_cast<CFIndex>(first),
                                             kCFStringEncodingUTF8, false);
  CFStringRef component = CFStringCreateWithBytes(
      nullptr, data + restAt, static_cast<CFIndex>(size - restAt), kCFStringEncodingUTF8, false);
  if (text != nullptr) {
    CFURLRef url = CFURLCreateWithString(nullptr, text, nullptr);
    if (url != nullptr) {
      // An accepted reference keeps its text.
      if (toUTF16(CFURLGetString(url)) != toUTF16(text)) std::abort();
      send<id>(url, sel("path"));
      send<id>(url, sel("scheme"));
      send<BOOL>(url, sel("isFileURL"));
      if (component != nullptr) {
        CFURLRef appended = CFURLCreateCopyAppendingPathComponent(nullptr, url, component, false);
        if (appended != nullptr) CFRelease(appended);
        // Here the component is read as a reference of its own, with url as its base.
        CFURLRef relative = CFURLCreateWithString(nullptr, component, url);
        if (relative != nullptr) CFRelease(relative);
      }
      CFRelease(url);
    }
    // The low bit of the input's size picks the directory flag, which costs no input byte.
    CFURLRef file = CFURLCreateWithFileSystemPath(nullptr, text, kCFURLPOSIXPathStyle, size & 1);
    if (file != nullptr) {
      send<id>(file, sel("path"));
      CFRelease(file);
    }
    CFRelease(text);
  }
  if (component != nullptr) CFRelease(component);
  release(pool);
  return 0;
}

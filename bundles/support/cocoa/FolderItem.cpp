#include "cocoa/FolderItem.h"

#include <algorithm>
#include <cstring>

#include "host/HostEntries.h"
#include "zqv/carbon.h"

namespace {

constexpr std::size_t kTraceBufferSize = 4096;
constexpr char kTracePrefix[] = "ZQV Debug: ";
constexpr char kDigits[] = "0123456789ABCDEF";
constexpr std::int32_t kMaxTraceNumbers = 9;
constexpr std::size_t kMaxShownLength = 255;

// Builds a line in a fixed buffer: byte 0 is kept for the length, the line starts at byte 1 and
// always leaves room for its terminating zero byte. Anything beyond the room is cut.
class TraceLine {
 public:
  TraceLine() { buffer_[1] = 0; }
  void Append(const char* text, std::size_t length) {
    const std::size_t room = kCapacity - length_;
    const std::size_t taken = std::min(length, room);
    std::memcpy(buffer_ + 1 + length_, text, taken);
    length_ += taken;
    buffer_[1 + length_] = 0;
  }
  void Append(const char* text) { Append(text, std::strlen(text)); }
  void AppendNumber(std::int32_t number) {
    char digits[12];
    std::size_t used = 0;
    std::uint32_t rest = static_cast<std::uint32_t>(number);
    if (number < 0) {
      digits[used++] = '-';
      rest = 0u - rest;  // the magnitude, also for -2147483648
    }
    bool written = false;
    for (std::uint32_t divisor = 1000000000u; divisor >= 1; divisor /= 10) {
      const std::uint32_t digit = (rest / divisor) % 10;
      if (digit != 0 || written || divisor == 1) {
        digits[used++] = kDigits[digit];
        written = true;
      }
      rest %= divisor;
    }
    Append(digits, used);
  }
  // The length-prefixed form: the length byte shows at most 255 bytes of the line.
  const unsigned char* Finish() {
    buffer_[0] = static_cast<unsigned char>(std::min(length_, kMaxShownLength));
    return buffer_;
  }

 private:
  static constexpr std::size_t kCapacity = kTraceBufferSize - 2;
  unsigned char buffer_[kTraceBufferSize];
  std::size_t length_ = 0;
};

}  // namespace

void DebugTrace(const char* text, std::int32_t count, std::int32_t n1, std::int32_t n2,
                std::int32_t n3, std::int32_t n4, std::int32_t n5, std::int32_t n6, std::int32_t n7,
                std::int32_t n8, std::int32_t n9) {
  TraceLine line;
  line.Append(kTracePrefix);
  if (text != nullptr) line.Append(text);
  if (count > 0) {
    const std::int32_t numbers[kMaxTraceNumbers] = {n1, n2, n3, n4, n5, n6, n7, n8, n9};
    line.Append(" <");
    const std::int32_t shown = std::min(count, kMaxTraceNumbers);
    for (std::int32_t i = 0; i < shown; ++i) {
      if (i > 0) line.Append(", ");
      line.AppendNumber(numbers[i]);
    }
    line.Append(">");
  }
  DebugStr(line.Finish());
}

CFURLRef MakeCFURLfromFolderItem(HostFolderItem item) {
  DebugTrace("MakeCFURLfromFolderItem", 0);
  if (item == nullptr) return nil;
  DebugTrace("REALFSRefFromFolderItem for ref", 0);

  // The item itself, when it exists.
  FSRef ref{};
  if (host::REALFSRefFromFolderItem(item, &ref, nullptr)) {
    DebugTrace("REALFSRefFromFolderItem got ref", 0);
    return CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
  }

  // The item's folder and its leaf name, which also names an item that does not exist yet.
  HFSUniStr255 name{};
  if (host::REALFSRefFromFolderItem(item, &ref, &name)) {
    DebugTrace("REALFSRefFromFolderItem got ref and name", 0);
    CFURLRef folder = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
    CFShow(folder);
    DebugTrace("name.length", 1, name.length);
    if (folder != nil && name.length != 0) {
      // The record holds at most 255 units, whatever its length word says.
      const CFIndex units = std::min<CFIndex>(name.length, 255);
      CFStringRef leaf = CFStringCreateWithCharacters(kCFAllocatorDefault, name.unicode, units);
      CFShow(leaf);
      if (leaf == nil) {
        // Without the leaf name no URL of the item can be made; the folder's URL is not it.
        CFRelease(folder);
        return nil;
      }
      // File names here are bytes: the leaf name is appended as the host gave it, neither
      // composed nor decomposed, so that the file made is the one the host will look for.
      CFURLRef url =
          CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, folder, leaf, false);
      CFShow(url);
      CFRelease(folder);
      CFRelease(leaf);
      return url;
    }
    if (folder != nil) CFRelease(folder);
  }

  // The item's FSSpec, made into a reference.
  DebugTrace("Trying FSSpec", 0);
  FSSpec fsSpec{};
  if (!host::REALFSSpecFromFolderItem(&fsSpec, item)) return nil;
  const OSErr error = FSpMakeFSRef(&fsSpec, &ref);
  DebugTrace("FSpMakeFSRef", 1, error);
  if (error != noErr) return nil;
  return CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
}

id MakeNSURLfromFolderItem(HostFolderItem item) {
  if (item == nullptr) return nil;
  CFURLRef url = MakeCFURLfromFolderItem(item);
  if (url == nil) return nil;
  return zqv::rt::autorelease(url);
}

// File references. An FSRef names an existing file or folder by an id into a process-wide table
// of canonical paths, so that a reference stays 80 bytes whatever the length of the path. Each
// table entry also remembers the item's device and inode: a reference to an item that has since
// been deleted or replaced by another one under the same path no longer resolves.
//
// An FSSpec names an item by its volume, the table id of its parent folder and a Mac Roman
// name of at most 63 bytes; the item itself need not exist.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/ThreadSafety.h"
#include "zqv/carbon.h"
#include "zqv/foundation.h"

namespace {

constexpr std::uint32_t kRefMagic = FourCharCode('Z', 'Q', 'f', 'r');
constexpr std::size_t kMaxSpecNameBytes = 63;

struct Item {
  std::string path;  // canonical: absolute, no symbolic links, no "." or ".." components
  std::uint64_t device;
  std::uint64_t inode;
};

// Items and volumes ever referenced, for the life of the process. Ids start at 1.
struct ItemTable {
  zqv::Mutex mutex;
  std::vector<Item> items ZQV_GUARDED_BY(mutex);
  std::unordered_map<std::string, std::uint32_t> byKey ZQV_GUARDED_BY(mutex);
  // Devices; the volume number is -(index + 1).
  std::vector<std::uint64_t> volumes ZQV_GUARDED_BY(mutex);
};

ItemTable& itemTable() {
  static ItemTable* table = new ItemTable;
  return *table;
}

std::string itemKey(const Item& item) {
  return item.path + '\0' + std::to_string(item.device) + ':' + std::to_string(item.inode);
}

std::uint32_t itemId(const Item& item) {
  ItemTable& table = itemTable();
  zqv::MutexLock lock(table.mutex);
  const std::string key = itemKey(item);
  auto found = table.byKey.find(key);
  if (found != table.byKey.end()) return found->second;
  table.items.push_back(item);
  const auto id = static_cast<std::uint32_t>(table.items.size());
  table.byKey.emplace(key, id);
  return id;
}

bool itemForId(std::uint32_t id, Item& item) {
  ItemTable& table = itemTable();
  zqv::MutexLock lock(table.mutex);
  if (id == 0 || id > table.items.size()) return false;
  item = table.items[id - 1];
  return true;
}

SInt16 volumeNumber(std::uint64_t device) {
  ItemTable& table = itemTable();
  zqv::MutexLock lock(table.mutex);
  for (std::size_t i = 0; i < table.volumes.size(); ++i) {
    if (table.volumes[i] == device) return static_cast<SInt16>(-static_cast<int>(i + 1));
  }
  table.volumes.push_back(device);
  return static_cast<SInt16>(-static_cast<int>(table.volumes.size()));
}

OSErr errorForErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return fnfErr;
    case ENAMETOOLONG:
      return paramErr;
    default:
      return ioErr;
  }
}

// Resolves `path` to its canonical form and the item there.
OSErr lookUpItem(const char* path, Item& item, bool& isDirectory) {
  if (path == nullptr || path[0] == '\0') return paramErr;
  char* canonical = realpath(path, nullptr);
  if (canonical == nullptr) return errorForErrno(errno);
  item.path = canonical;
  std::free(canonical);
  struct stat info {};
  if (stat(item.path.c_str(), &info) != 0) return errorForErrno(errno);
  item.device = static_cast<std::uint64_t>(info.st_dev);
  item.inode = static_cast<std::uint64_t>(info.st_ino);
  isDirectory = S_ISDIR(info.st_mode);
  return noErr;
}

// Checks that the item of a table entry is still the one that was referenced.
OSErr checkItem(const Item& item, bool& isDirectory) {
  struct stat info {};
  if (stat(item.path.c_str(), &info) != 0) return errorForErrno(errno);
  if (static_cast<std::uint64_t>(info.st_dev) != item.device ||
      static_cast<std::uint64_t>(info.st_ino) != item.inode) {
    return fnfErr;
  }
  isDirectory = S_ISDIR(info.st_mode);
  return noErr;
}

void writeRef(std::uint32_t id, FSRef* ref) {
  std::memset(ref->hidden, 0, sizeof ref->hidden);
  std::memcpy(ref->hidden, &kRefMagic, sizeof kRefMagic);
  std::memcpy(ref->hidden + 4, &id, sizeof id);
}

// The item an FSRef names, checked to be still there.
OSErr resolveRef(const FSRef* ref, Item& item, bool& isDirectory) {
  if (ref == nullptr) return paramErr;
  std::uint32_t magic = 0;
  std::uint32_t id = 0;
  std::memcpy(&magic, ref->hidden, sizeof magic);
  std::memcpy(&id, ref->hidden + 4, sizeof id);
  if (magic != kRefMagic || !itemForId(id, item)) return paramErr;
  return checkItem(item, isDirectory);
}

// A name that can be an item of a folder: not empty, not "." or "..", no "/" and no zero byte.
bool isItemName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// The text of a Mac Roman Pascal name, as UTF-8; false when it is not a usable item name.
bool nameFromMacRoman(const unsigned char* pascalName, std::string& utf8) {
  const std::size_t length = pascalName[0];
  if (length == 0 || length > kMaxSpecNameBytes) return false;
  char bytes[kMaxSpecNameBytes + 1] = {};
  std::memcpy(bytes, pascalName + 1, length);
  if (std::memchr(bytes, '\0', length) != nullptr) return false;
  CFStringRef name =
      CFStringCreateWithCString(kCFAllocatorDefault, bytes, kCFStringEncodingMacRoman);
  if (name == nil) return false;
  utf8 = zqv::rt::toUTF8(name);
  CFRelease(name);
  return isItemName(utf8);
}

// The Mac Roman Pascal form of a UTF-8 name; false when the name holds characters that Mac
// Roman lacks or takes more than 63 bytes in it.
bool nameToMacRoman(const std::string& utf8, unsigned char* pascalName) {
  CFStringRef name =
      CFStringCreateWithCString(kCFAllocatorDefault, utf8.c_str(), kCFStringEncodingUTF8);
  if (name == nil) return false;
  char bytes[kMaxSpecNameBytes + 1] = {};
  const Boolean converted =
      CFStringGetCString(name, bytes, sizeof bytes, kCFStringEncodingMacRoman);
  CFRelease(name);
  if (!converted) return false;
  const std::size_t length = std::strlen(bytes);
  if (length == 0 || length > kMaxSpecNameBytes) return false;
  pascalName[0] = static_cast<unsigned char>(length);
  std::memcpy(pascalName + 1, bytes, length);
  return true;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder.back() == '/' ? folder + name : folder + '/' + name;
}

}  // namespace

extern "C" {

OSErr FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory) {
  if (path == nullptr || ref == nullptr) return paramErr;
  Item item;
  bool directory = false;
  if (OSErr error = lookUpItem(reinterpret_cast<const char*>(path), item, directory)) {
    return error;
  }
  writeRef(itemId(item), ref);
  if (isDirectory != nullptr) *isDirectory = directory ? 1 : 0;
  return noErr;
}

OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize) {
  if (path == nullptr || maxPathSize == 0) return paramErr;
  Item item;
  bool directory = false;
  if (OSErr error = resolveRef(ref, item, directory)) return error;
  if (item.path.size() + 1 > maxPathSize) return paramErr;
  std::memcpy(path, item.path.c_str(), item.path.size() + 1);
  return noErr;
}

OSErr FSMakeFSSpecFromPath(const char* parentPath, const unsigned char* pascalName,
                           FSSpec* fsSpec) {
  if (parentPath == nullptr || pascalName == nullptr || fsSpec == nullptr) return paramErr;
  std::string name;
  if (!nameFromMacRoman(pascalName, name)) return paramErr;
  Item parent;
  bool directory = false;
  if (OSErr error = lookUpItem(parentPath, parent, directory)) return error;
  if (!directory) return fnfErr;
  std::memset(fsSpec, 0, sizeof *fsSpec);
  fsSpec->vRefNum = volumeNumber(parent.device);
  fsSpec->parID = static_cast<SInt32>(itemId(parent));
  std::memcpy(fsSpec->name, pascalName, std::size_t{pascalName[0]} + 1);
  return noErr;
}

OSErr FSpMakeFSRef(const FSSpec* source, FSRef* newRef) {
  if (source == nullptr || newRef == nullptr) return paramErr;
  std::string name;
  if (!nameFromMacRoman(source->name, name)) return paramErr;
  Item parent;
  if (!itemForId(static_cast<std::uint32_t>(source->parID), parent)) return fnfErr;
  bool directory = false;
  if (OSErr error = checkItem(parent, directory)) return error;
  if (!directory || volumeNumber(parent.device) != source->vRefNum) return fnfErr;
  const std::string path = joinPath(parent.path, name);
  return FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), newRef, nullptr);
}

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef* fsRef) {
  Item item;
  bool directory = false;
  if (resolveRef(fsRef, item, directory) != noErr) return nil;
  // A path whose bytes are not UTF-8 cannot be a platform string, so it has no URL.
  CFStringRef path = CFStringCreateWithCString(allocator, item.path.c_str(), kCFStringEncodingUTF8);
  if (path == nil) return nil;
  CFURLRef url =
      CFURLCreateWithFileSystemPath(allocator, path, kCFURLPOSIXPathStyle, directory ? 1 : 0);
  CFRelease(path);
  return url;
}
}

namespace zqv::platform {

OSErr makeFSSpecFromPOSIXPath(const char* path, FSSpec* fsSpec) {
  if (path == nullptr || fsSpec == nullptr) return paramErr;
  std::string full(path);
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  const auto slash = full.rfind('/');
  std::string parent;
  std::string leaf;
  if (slash == std::string::npos) {
    parent = ".";
    leaf = full;
  } else {
    parent = slash == 0 ? "/" : full.substr(0, slash);
    leaf = full.substr(slash + 1);
  }
  if (!isItemName(leaf)) return paramErr;
  unsigned char pascalName[kMaxSpecNameBytes + 1] = {};
  if (!nameToMacRoman(leaf, pascalName)) return paramErr;
  return FSMakeFSSpecFromPath(parent.c_str(), pascalName, fsSpec);
}

}  // namespace zqv::platform

// Folder items: the records of the items passed to handlers, and the entries that turn an item
// into a file-system reference or an FSSpec record.
#include <cstring>
#include <filesystem>
#include <string>

#include "RuntimeState.h"

namespace zqv::host {

// The handle is only compared with the set of live records before it is known to be good, so a
// stale pointer is reported without reading the memory behind it.
const detail::FolderRecord* Runtime::State::liveFolder(HostFolderItem item, const char* entry) {
  auto* record = reinterpret_cast<const FolderRecord*>(item);
  {
    // The lock ends with this block because fault() takes the same mutex.
    zqv::MutexLock lock(mutex);
    if (folders.count(record) != 0) return record;
  }
  fault(std::string(entry) + ": not a live folder item");
  return nullptr;
}

namespace detail {

namespace {

// The item's folder and leaf name, from its absolute path. False for the root.
bool splitPath(const std::string& path, std::string& folder, std::string& leaf) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return false;
  // Normalizing works on the text alone: "/a/b/../c" becomes "/a/c" and no link is followed, so
  // the item itself need not exist.
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // "/Users/a.txt" splits into "/Users" and "a.txt". For "/a.txt" the slash is at 0, where the
  // text before it would be empty, so the folder is given as "/".
  const auto slash = text.rfind('/');
  if (slash == std::string::npos || slash + 1 >= text.size()) return false;
  leaf = text.substr(slash + 1);
  folder = slash == 0 ? "/" : text.substr(0, slash);
  return true;
}

}  // namespace

std::uint32_t entryREALFSRefFromFolderItem(HostFolderItem item, FSRef* ref, HFSUniStr255* name) {
  try {
    const FolderRecord* record = gState->liveFolder(item, "REALFSRefFromFolderItem");
    if (record == nullptr || ref == nullptr) return 0;
    // Without a name to fill, the reference is to the item itself, which must exist. With one, the
    // reference is to the parent folder and the leaf goes into the name, so an item not yet
    // created can still be described.
    if (name == nullptr) {
      return FSPathMakeRef(reinterpret_cast<const UInt8*>(record->path.c_str()), ref, nullptr) ==
                     noErr
                 ? 1
                 : 0;
    }
    std::string folder, leaf;
    if (!splitPath(record->path, folder, leaf)) return 0;
    auto units = utf16FromUtf8(leaf);
    // The limit counts UTF-16 units, not characters: one outside the basic plane takes two of the
    // 255.
    if (!units || units->size() > 255) return 0;
    // A local reference keeps the caller's record untouched when the folder cannot be resolved.
    FSRef folderRef{};
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), &folderRef, nullptr) != noErr)
      return 0;
    *ref = folderRef;
    name->length = static_cast<UInt16>(units->size());
    std::memcpy(name->unicode, units->data(), units->size() * sizeof(char16_t));
    return 1;
  } catch (const std::exception& error) {
    gState->fault(std::string("REALFSRefFromFolderItem: ") + error.what());
    return 0;
  }
}

std::uint32_t entryREALFSSpecFromFolderItem(FSSpec* fsSpec, HostFolderItem item) {
  try {
    const FolderRecord* record = gState->liveFolder(item, "REALFSSpecFromFolderItem");
    if (record == nullptr || fsSpec == nullptr) return 0;
    std::string folder, leaf;
    if (!splitPath(record->path, folder, leaf)) return 0;
    auto roman = macRomanFromUtf8(leaf);
    // 63 bytes is what fits in the 64-byte buffer after the length byte.
    if (!roman || roman->empty() || roman->size() > 63) return 0;
    unsigned char pascal[64] = {};
    pascal[0] = static_cast<unsigned char>(roman->size());
    std::memcpy(pascal + 1, roman->data(), roman->size());
    return FSMakeFSSpecFromPath(folder.c_str(), pascal, fsSpec) == noErr ? 1 : 0;
  } catch (const std::exception& error) {
    gState->fault(std::string("REALFSSpecFromFolderItem: ") + error.what());
    return 0;
  }
}

}  // namespace detail

}  // namespace zqv::host

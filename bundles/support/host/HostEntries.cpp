/*
 * Forwards calls to functions of the host that are found by name at run time instead of being
 * linked. SetResolver stores the lookup function; each Entry in the table asks it through
 * LookUpUncached the first time its pointer is needed, and the wrappers call through that pointer.
 * A wrapper used before the resolver is set gives its fallback answer and leaves its entry empty,
 * so a later call can still succeed.
 */
#include "host/HostEntries.h"

namespace host {
namespace {

REALEntryResolver gResolver = nullptr;

// One cached entry: looked up at first use, a hit kept for the process, a miss never kept.
template <class Proc>
struct Entry {
  const char* name;
  Proc proc = nullptr;
  Proc get() {
    // The resolver answers an untyped pointer, so Proc must match the host's real signature for
    // this name; a wrong typedef would still compile and break the call.
    if (proc == nullptr) proc = reinterpret_cast<Proc>(LookUpUncached(name));
    return proc;
  }
};

// Nothing is looked up while the bundle loads: proc stays null until the first get(). The string
// is the lookup key and must be spelled as the host knows it.
Entry<PluginRegisterClassProc> gPluginRegisterClass{"PluginRegisterClass"};
Entry<REALGetRBVersionProc> gREALGetRBVersion{"REALGetRBVersion"};
Entry<REALBuildStringProc> gREALBuildString{"REALBuildString"};
Entry<REALSetStringEncodingProc> gREALSetStringEncoding{"REALSetStringEncoding"};
Entry<REALGetStringEncodingProc> gREALGetStringEncoding{"REALGetStringEncoding"};
Entry<REALLockObjectProc> gREALLockObject{"REALLockObject"};
Entry<REALUnlockObjectProc> gREALUnlockObject{"REALUnlockObject"};
Entry<REALUnlockStringProc> gREALUnlockString{"REALUnlockString"};
Entry<GetEventInstanceProc> gGetEventInstance{"GetEventInstance"};
Entry<REALFSRefFromFolderItemProc> gREALFSRefFromFolderItem{"REALFSRefFromFolderItem"};
Entry<REALFSSpecFromFolderItemProc> gREALFSSpecFromFolderItem{"REALFSSpecFromFolderItem"};
Entry<RuntimeRaiseExceptionProc> gRuntimeRaiseException{"RuntimeRaiseException"};
Entry<REALSetPropValueStringProc> gREALSetPropValueString{"REALSetPropValueString"};
Entry<PluginNewInstanceProc> gPluginNewInstance{"PluginNewInstance"};
Entry<RuntimeMsgBoxProc> gRuntimeMsgBox{"RuntimeMsgBox"};

// The upper 24 bits are ignored: 0x100 gives false and 0x101 gives true.
bool lowByte(std::uint32_t value) { return (value & 0xFFu) != 0; }

}  // namespace

// A new resolver affects only entries that are still missing; pointers already found stay in use.
void SetResolver(REALEntryResolver resolver) { gResolver = resolver; }
REALEntryResolver Resolver() { return gResolver; }
void* LookUpUncached(const char* entryName) {
  return gResolver == nullptr ? nullptr : gResolver(entryName);
}

PluginRegisterClassProc CachedPluginRegisterClass() { return gPluginRegisterClass.get(); }
REALGetRBVersionProc CachedREALGetRBVersion() { return gREALGetRBVersion.get(); }

HostString REALBuildString(const char* bytes, std::int32_t byteLength) {
  auto proc = gREALBuildString.get();
  // A missing entry gives the same null as a host that makes no string, so BuildStringWithEncoding
  // covers both with one check.
  return proc ? proc(bytes, byteLength) : nullptr;
}
void REALSetStringEncoding(HostString string, std::uint32_t encoding) {
  if (auto proc = gREALSetStringEncoding.get()) proc(string, encoding);
}
std::uint32_t REALGetStringEncoding(HostString string) {
  auto proc = gREALGetStringEncoding.get();
  // 0 is also the value of kCFStringEncodingMacRoman, so without this entry MakeCFStringFromString
  // reads the text as Mac Roman.
  return proc ? proc(string) : 0;
}
void REALLockObject(HostObject object) {
  if (auto proc = gREALLockObject.get()) proc(object);
}
void REALUnlockObject(HostObject object) {
  if (auto proc = gREALUnlockObject.get()) proc(object);
}
void REALUnlockString(HostString string) {
  if (auto proc = gREALUnlockString.get()) proc(string);
}
ZqvHandler GetEventInstance(HostObject object, ZqvWord eventSlot) {
  auto proc = gGetEventInstance.get();
  return proc ? proc(object, eventSlot) : nullptr;
}
bool REALFSRefFromFolderItem(HostFolderItem item, FSRef* ref, HFSUniStr255* name) {
  auto proc = gREALFSRefFromFolderItem.get();
  // Without the entry ref and name are left untouched, so callers may read them only after true.
  return proc ? lowByte(proc(item, ref, name)) : false;
}
bool REALFSSpecFromFolderItem(FSSpec* fsSpec, HostFolderItem item) {
  auto proc = gREALFSSpecFromFolderItem.get();
  return proc ? lowByte(proc(fsSpec, item)) : false;
}
void RuntimeRaiseException(HostObject exception) {
  if (auto proc = gRuntimeRaiseException.get()) proc(exception);
}
bool REALSetPropValueString(HostObject object, const char* propertyName, HostString value) {
  auto proc = gREALSetPropValueString.get();
  return proc ? lowByte(proc(object, propertyName, value)) : false;
}
HostObject PluginNewInstance(const char* className) {
  auto proc = gPluginNewInstance.get();
  return proc ? proc(className) : nullptr;
}
void RuntimeMsgBox(HostString text) {
  if (auto proc = gRuntimeMsgBox.get()) proc(text);
}

}  // namespace host

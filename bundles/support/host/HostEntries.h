// The host's entry points, looked up by name through the resolver that REALPluginMain was given.
//
// Each wrapper below looks its entry up at first use and keeps a hit for the life of the process;
// a miss is not kept, so the next call asks the resolver again. While an entry is missing its
// wrapper answers 0, false or null, or does nothing. Each plug-in bundle has its own copy of this
// table (it is linked into every bundle with hidden visibility).
#pragma once

#include <cstdint>

#include "zqv/carbon.h"
#include "zqv/plugin_abi.h"

namespace host {

// Stores the resolver; every lookup goes through it from then on. Called by REALPluginMain.
void SetResolver(REALEntryResolver resolver);
REALEntryResolver Resolver();
// Asks the resolver directly, with no caching (null without a resolver).
void* LookUpUncached(const char* entryName);

// Entry signatures, as the host calls them.
typedef void (*RegisterPluginVersionProc)(std::int32_t version);
typedef void (*PluginRegisterClassProc)(ClassDefinition* definition);
typedef double (*REALGetRBVersionProc)(void);
typedef HostString (*REALBuildStringProc)(const char* bytes, std::int32_t byteLength);
typedef void (*REALSetStringEncodingProc)(HostString string, std::uint32_t encoding);
typedef std::uint32_t (*REALGetStringEncodingProc)(HostString string);
typedef void (*REALLockObjectProc)(HostObject object);
typedef void (*REALUnlockObjectProc)(HostObject object);
typedef void (*REALUnlockStringProc)(HostString string);
typedef ZqvHandler (*GetEventInstanceProc)(HostObject object, ZqvWord eventSlot);
typedef std::uint32_t (*REALFSRefFromFolderItemProc)(HostFolderItem item, FSRef* ref,
                                                     HFSUniStr255* name);
typedef std::uint32_t (*REALFSSpecFromFolderItemProc)(FSSpec* fsSpec, HostFolderItem item);
typedef void (*RuntimeRaiseExceptionProc)(HostObject exception);
typedef std::uint32_t (*REALSetPropValueStringProc)(HostObject object, const char* propertyName,
                                                    HostString value);
typedef HostObject (*PluginNewInstanceProc)(const char* className);
typedef void (*RuntimeMsgBoxProc)(HostString text);

// Cached entries used by registration (Part of the entry procedure): null until found.
PluginRegisterClassProc CachedPluginRegisterClass();
REALGetRBVersionProc CachedREALGetRBVersion();

// The wrappers. Booleans answered by the host count by their low byte; the wrappers answer
// them as bool.
HostString REALBuildString(const char* bytes, std::int32_t byteLength);
void REALSetStringEncoding(HostString string, std::uint32_t encoding);
std::uint32_t REALGetStringEncoding(HostString string);  // 0 while the entry is missing
void REALLockObject(HostObject object);
void REALUnlockObject(HostObject object);
void REALUnlockString(HostString string);
ZqvHandler GetEventInstance(HostObject object, ZqvWord eventSlot);
bool REALFSRefFromFolderItem(HostFolderItem item, FSRef* ref, HFSUniStr255* name);
bool REALFSSpecFromFolderItem(FSSpec* fsSpec, HostFolderItem item);
void RuntimeRaiseException(HostObject exception);
bool REALSetPropValueString(HostObject object, const char* propertyName, HostString value);
HostObject PluginNewInstance(const char* className);
void RuntimeMsgBox(HostString text);

// The instance data of `object` for a class whose record is `definition`: the object's address
// plus the `dataOffset` word the host wrote into that record.
template <class T>
T* InstanceData(HostObject object, const ClassDefinition& definition) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(object) + definition.dataOffset);
}

}  // namespace host

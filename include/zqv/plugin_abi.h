// The one binary contract between a host and its plug-in bundles. Everything that crosses the
// boundary is declared here and nowhere else: the records through which a bundle describes its
// classes (ClassDefinition with its method, event, constant and property rows), the host string
// record that both sides read, the opaque handles of host objects, strings and folder items,
// the resolver a bundle is handed and the entry REALPluginMain each bundle exports. The host
// runtime and the bundles both include this header and nothing of each other's; it depends on
// nothing but the C++ standard library, and the assertions at its end pin every size and offset
// so that a change to the layout fails to compile instead of failing at run time.
//
// The host keeps the address of each ClassDefinition handed to "PluginRegisterClass" and writes
// `dataOffset` and every `eventSlot` into that same record.
//
// Every record is a sequence of words. In the 32-bit x86 build a word is 32 bits and the sizes
// are 128 (ClassDefinition), 16 (MethodDefinition), 12 (CompactMethodDefinition),
// 8 (EventDefinition) and 12 (ConstantDefinition) bytes. In a 64-bit build a word is
// pointer-sized, every record keeps its word count and field order, and the sizes double
// (256, 32, 24, 16 and 24 bytes). The host runtime reads the layout it was built for.
//
// Values passed to handlers keep their own widths in both builds: integer is int32_t, boolean
// a 32-bit word whose low byte counts, double a 64-bit IEEE value, string a HostString,
// folderitem a HostFolderItem, a class type a HostObject.
//
// Words given as zero are the host's. This host runtime gives two of them a meaning:
//   - `classFlags` bit 0x10 (kClassFlagException) marks a class whose objects can be raised
//     with "RuntimeRaiseException" and caught by host programs as exceptions;
//   - `properties` / `propertyCount` (byte offsets 52 and 56 in the 32-bit layout, words 13
//     and 14) point to a table of PropertyDefinition rows. A property row is a declaration such
//     as "Message as String"; the host stores its value itself, so its handler and setter
//     words stay 0, and "REALSetPropValueString" sets it by name.
// Plug-ins that do not use them leave them zero.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
typedef std::uintptr_t ZqvWord;
typedef void (*ZqvHandler)(void);

struct REALobjectStruct;
struct REALfolderItemStruct;

// The host string record. Word 1 points to a byte buffer whose text starts at its second byte
// and is followed by a zero byte; word 3 holds the text's length in bytes (a signed 32-bit
// value, stored in a word). Words 0 and 2 belong to the host.
struct REALstringStruct {
  ZqvWord hostWord0;
  unsigned char* buffer;
  ZqvWord hostWord2;
  std::intptr_t length;
};

typedef REALobjectStruct* HostObject;
typedef REALstringStruct* HostString;
typedef REALfolderItemStruct* HostFolderItem;

struct MethodDefinition {
  ZqvHandler handler;       // the method's handler; for a property row, the getter
  ZqvHandler setter;        // the assignment handler, or null
  const char* declaration;  // the declaration in host syntax
  ZqvWord methodFlags;      // 4 in every row of this project's classes
};

struct CompactMethodDefinition {
  ZqvHandler handler;
  ZqvHandler setter;
  const char* declaration;
};

struct EventDefinition {
  const char* declaration;
  ZqvWord eventSlot;  // 0 as stored; written by the host
};

struct ConstantDefinition {
  const char* declaration;  // "Name=123"
  ZqvWord reserved1;
  ZqvWord reserved2;
};

struct PropertyDefinition {
  const char* declaration;  // "Name as Type"
  ZqvHandler getter;        // 0: the host stores the value
  ZqvHandler setter;        // 0
  ZqvWord reserved;
};

struct ClassDefinition {
  ZqvWord version{};                  // 0: record version, 9
  const char* className{};            // 4
  ZqvWord reserved8{};                // 8
  ZqvWord dataSize{};                 // 12: bytes of instance data
  ZqvWord dataOffset{};               // 16: written by the host
  ZqvHandler constructor{};           // 20
  ZqvHandler destructor{};            // 24
  ZqvWord reserved28{};               // 28
  ZqvWord reserved32{};               // 32
  MethodDefinition* methods{};        // 36: MethodDefinition rows, or CompactMethodDefinition rows
                                      // after the conversion for an old host
  ZqvWord methodCount{};              // 40
  EventDefinition* events{};          // 44
  ZqvWord eventCount{};               // 48
  PropertyDefinition* properties{};   // 52: this host runtime's property table, usually 0
  ZqvWord propertyCount{};            // 56
  ZqvWord reserved60{};               // 60
  ZqvWord reserved64{};               // 64
  ZqvWord reserved68{};               // 68
  ConstantDefinition* constants{};    // 72
  ZqvWord constantCount{};            // 76
  ZqvWord classFlags{};               // 80
  ZqvWord reserved84{};               // 84
  ZqvWord reserved88{};               // 88
  MethodDefinition* sharedMethods{};  // 92
  ZqvWord sharedMethodCount{};        // 96
  ZqvWord reserved100[7]{};           // 100 to 124
};

// The resolver handed to REALPluginMain: an entry's name in, its address or null out.
typedef void* (*REALEntryResolver)(const char* entryName);
typedef void (*REALPluginMainProc)(REALEntryResolver resolver);
}

enum : ZqvWord {
  kPluginInterfaceVersion = 9,
  kClassFlagDefault = 4,
  kMethodFlagDefault = 4,
  kClassFlagException = 0x10,
};

#define ZQV_RECORD_WORD(n) (static_cast<std::size_t>(n) * sizeof(ZqvWord))
static_assert(sizeof(ZqvWord) == sizeof(void*));
static_assert(sizeof(ClassDefinition) == ZQV_RECORD_WORD(32));
static_assert(sizeof(MethodDefinition) == ZQV_RECORD_WORD(4));
static_assert(sizeof(CompactMethodDefinition) == ZQV_RECORD_WORD(3));
static_assert(sizeof(EventDefinition) == ZQV_RECORD_WORD(2));
static_assert(sizeof(ConstantDefinition) == ZQV_RECORD_WORD(3));
static_assert(sizeof(REALstringStruct) == ZQV_RECORD_WORD(4));
static_assert(offsetof(ClassDefinition, className) == ZQV_RECORD_WORD(1));
static_assert(offsetof(ClassDefinition, dataSize) == ZQV_RECORD_WORD(3));
static_assert(offsetof(ClassDefinition, dataOffset) == ZQV_RECORD_WORD(4));
static_assert(offsetof(ClassDefinition, constructor) == ZQV_RECORD_WORD(5));
static_assert(offsetof(ClassDefinition, destructor) == ZQV_RECORD_WORD(6));
static_assert(offsetof(ClassDefinition, methods) == ZQV_RECORD_WORD(9));
static_assert(offsetof(ClassDefinition, methodCount) == ZQV_RECORD_WORD(10));
static_assert(offsetof(ClassDefinition, events) == ZQV_RECORD_WORD(11));
static_assert(offsetof(ClassDefinition, eventCount) == ZQV_RECORD_WORD(12));
static_assert(offsetof(ClassDefinition, properties) == ZQV_RECORD_WORD(13));
static_assert(offsetof(ClassDefinition, constants) == ZQV_RECORD_WORD(18));
static_assert(offsetof(ClassDefinition, constantCount) == ZQV_RECORD_WORD(19));
static_assert(offsetof(ClassDefinition, classFlags) == ZQV_RECORD_WORD(20));
static_assert(offsetof(ClassDefinition, sharedMethods) == ZQV_RECORD_WORD(23));
static_assert(offsetof(ClassDefinition, sharedMethodCount) == ZQV_RECORD_WORD(24));
static_assert(offsetof(MethodDefinition, setter) == ZQV_RECORD_WORD(1));
static_assert(offsetof(MethodDefinition, declaration) == ZQV_RECORD_WORD(2));
static_assert(offsetof(MethodDefinition, methodFlags) == ZQV_RECORD_WORD(3));
static_assert(offsetof(EventDefinition, eventSlot) == ZQV_RECORD_WORD(1));
static_assert(offsetof(REALstringStruct, buffer) == ZQV_RECORD_WORD(1));
static_assert(offsetof(REALstringStruct, length) == ZQV_RECORD_WORD(3));
#if defined(__i386__)
// The 32-bit build has exactly the platform's byte layout.
static_assert(sizeof(ClassDefinition) == 128);
static_assert(sizeof(MethodDefinition) == 16);
static_assert(sizeof(CompactMethodDefinition) == 12);
static_assert(sizeof(EventDefinition) == 8);
static_assert(sizeof(ConstantDefinition) == 12);
static_assert(offsetof(ClassDefinition, methods) == 36);
static_assert(offsetof(ClassDefinition, constants) == 72);
static_assert(offsetof(ClassDefinition, classFlags) == 80);
static_assert(offsetof(ClassDefinition, sharedMethods) == 92);
static_assert(offsetof(ClassDefinition, sharedMethodCount) == 96);
static_assert(offsetof(REALstringStruct, buffer) == 4);
static_assert(offsetof(REALstringStruct, length) == 12);
#endif

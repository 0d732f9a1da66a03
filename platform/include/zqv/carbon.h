// The platform's process services: process-wide Gestalt values, per-thread event loops and
// their timers, task memory figures, file references, the debugger string, the memory service
// and process exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "zqv/foundation.h"
#include "zqv/objc.h"

extern "C" {
typedef std::int16_t OSErr;
typedef std::int32_t OSStatus;
typedef std::uint32_t OSType;
typedef std::int32_t SInt32;
typedef std::uint32_t UInt32;
typedef std::uint8_t UInt8;
typedef std::int16_t SInt16;
typedef std::uint16_t UInt16;
typedef char* Ptr;
typedef std::int32_t Size;
typedef unsigned char Str255[256];
typedef const unsigned char* ConstStr255Param;
typedef double EventTimerInterval;
typedef double EventTimeout;

enum : OSErr {
  noErr = 0,
  ioErr = -36,     // the file system failed in another way (for example, access denied)
  fnfErr = -43,    // file not found
  paramErr = -50,  // bad argument
  gestaltUndefSelectorErr = -5551,
};

// How RunCurrentEventLoop ends: its time ran out, or QuitEventLoop ended it.
enum : OSStatus {
  eventLoopTimedOutErr = -9875,
  eventLoopQuitErr = -9876,
};

// Four-character codes, most significant character first: 'ZQVm' is
// FOUR_CHAR_CODE('Z','Q','V','m').
constexpr OSType FourCharCode(char a, char b, char c, char d) {
  return (OSType(std::uint8_t(a)) << 24) | (OSType(std::uint8_t(b)) << 16) |
         (OSType(std::uint8_t(c)) << 8) | OSType(std::uint8_t(d));
}

// ---- Gestalt: one table of values for the whole process -----------------------------------------
// Answers noErr and the value, or gestaltUndefSelectorErr (leaving *response alone) for a
// selector that was never defined.
ZQV_PLATFORM_API OSErr Gestalt(OSType selector, SInt32* response);
ZQV_PLATFORM_API OSErr SetGestaltValue(OSType selector, SInt32 newValue);

// ---- Event loops and timers -------------------------------------------------------------------
typedef struct OpaqueEventLoopRef* EventLoopRef;
typedef struct OpaqueEventLoopTimerRef* EventLoopTimerRef;
typedef void (*EventLoopTimerProcPtr)(EventLoopTimerRef inTimer, void* inUserData);
typedef EventLoopTimerProcPtr EventLoopTimerUPP;

// The calling thread's event loop, made at its first use.
ZQV_PLATFORM_API EventLoopRef GetCurrentEventLoop(void);
// Installs a timer that first fires `inFireDelay` seconds from now and then every `inInterval`
// seconds (0 fires once). It fires only while its loop's thread runs the loop.
ZQV_PLATFORM_API OSStatus InstallEventLoopTimer(EventLoopRef inEventLoop,
                                                EventTimerInterval inFireDelay,
                                                EventTimerInterval inInterval,
                                                EventLoopTimerUPP inTimerProc, void* inTimerData,
                                                EventLoopTimerRef* outTimer);
ZQV_PLATFORM_API OSStatus RemoveEventLoopTimer(EventLoopTimerRef inTimer);
// Runs the calling thread's loop for up to `inTimeout` seconds (of the loop's clock), firing
// due timers and posted work; answers early when QuitEventLoop is called. Answers
// eventLoopTimedOutErr when the time ran out, eventLoopQuitErr when quit, paramErr for NaN.
ZQV_PLATFORM_API OSStatus RunCurrentEventLoop(EventTimeout inTimeout);
ZQV_PLATFORM_API OSStatus QuitEventLoop(EventLoopRef inEventLoop);

// ---- Task memory --------------------------------------------------------------------------------
typedef std::uint32_t mach_port_t;
typedef mach_port_t task_t;
typedef int kern_return_t;
typedef int task_flavor_t;
typedef std::int32_t integer_t;
typedef integer_t* task_info_t;
typedef std::uint32_t mach_msg_type_number_t;
enum : int { KERN_SUCCESS = 0, KERN_INVALID_ARGUMENT = 4, KERN_FAILURE = 5 };
enum : task_flavor_t { TASK_BASIC_INFO = 4 };
enum : mach_msg_type_number_t { TASK_BASIC_INFO_COUNT = 8 };

// The basic information is 8 words: suspend count, virtual size, resident size (bytes, the
// low 32 bits), user time (2 words), system time (2 words), policy.
ZQV_PLATFORM_API task_t mach_task_self(void);
ZQV_PLATFORM_API kern_return_t task_info(task_t target, task_flavor_t flavor, task_info_t info,
                                         mach_msg_type_number_t* count);

// ---- File references ---------------------------------------------------------------------------
struct FSRef {
  UInt8 hidden[80];
};
struct HFSUniStr255 {
  UInt16 length;
  UniChar unicode[255];
};
#pragma pack(push, 2)
struct FSSpec {
  SInt16 vRefNum;
  SInt32 parID;
  unsigned char name[64];  // length byte, then up to 63 bytes of Mac Roman
};
#pragma pack(pop)
static_assert(sizeof(FSSpec) == 70, "FSSpec is 70 bytes");

// Makes a reference to the existing file or folder at a POSIX path; fnfErr when there is none.
ZQV_PLATFORM_API OSErr FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory);
// The POSIX path of a reference, zero-terminated, into `path` of `maxPathSize` bytes.
ZQV_PLATFORM_API OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize);
// Fills an FSSpec for an item `name` (Mac Roman, at most 63 bytes) in an existing folder
// `parentPath`; the item itself need not exist. paramErr when it cannot be named that way.
ZQV_PLATFORM_API OSErr FSMakeFSSpecFromPath(const char* parentPath, const unsigned char* pascalName,
                                            FSSpec* fsSpec);
// A reference to the item an FSSpec names; fnfErr when it does not exist.
ZQV_PLATFORM_API OSErr FSpMakeFSRef(const FSSpec* source, FSRef* newRef);
ZQV_PLATFORM_API CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef* fsRef);

// ---- Debugger string, memory, exit -------------------------------------------------------------
// Writes the length-prefixed string as one line to standard error.
ZQV_PLATFORM_API void DebugStr(ConstStr255Param debuggerMsg);
ZQV_PLATFORM_API Ptr NewPtr(Size byteCount);       // zero-filled; null on failure
ZQV_PLATFORM_API Ptr NewPtrClear(Size byteCount);  // the same
ZQV_PLATFORM_API void DisposePtr(Ptr p);
// Ends the process with exit status 1 after flushing standard output and error.
[[noreturn]] ZQV_PLATFORM_API void ExitToShell(void);
}

namespace zqv::platform {
// For the host runtime: runs the calling thread's loop until `done` answers true (checked
// after each piece of work and at least every few milliseconds) or `timeoutSeconds` have
// passed. Answers the last value of `done`.
ZQV_PLATFORM_API bool runCurrentEventLoopUntil(const std::function<bool()>& done,
                                               double timeoutSeconds);
// Posts work to a loop, from any thread; it runs on the loop's own thread the next time that
// thread runs its loop. An NSException that escapes it goes to the uncaught-exception handler.
ZQV_PLATFORM_API void postToEventLoop(EventLoopRef loop, std::function<void()> work);
// Fills an FSSpec for the item at a POSIX path (UTF-8) whose folder exists; the item itself
// need not exist. paramErr when the leaf name has characters that Mac Roman lacks or takes more
// than 63 bytes in it; fnfErr when the folder does not exist.
ZQV_PLATFORM_API OSErr makeFSSpecFromPOSIXPath(const char* path, FSSpec* fsSpec);
// Seconds on the loop clock (monotonic, or the test clock when a test set one).
ZQV_PLATFORM_API double loopClockNow();
}  // namespace zqv::platform

// The host runtime's inner state and the records behind its handles, shared by the files of each
// area: bundles and registration (Bundles.cpp), objects and holds (Objects.cpp), strings
// (Strings.cpp), calls through libffi (Calls.cpp), events and closures (Events.cpp), folder items
// (FolderItems.cpp), host exceptions (Exceptions.cpp) and test settings (TestHooks.cpp).
#pragma once

#include <ffi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "HostStrings.h"
#include "NameIndex.h"
#include "zqv/carbon.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"
#include "zqv/status.h"
#include "zqv/thread_safety.h"

namespace zqv::host {

namespace detail {

constexpr std::uint32_t kObjectMagic = 0x5A51564Fu;  // "ZQVO"
constexpr std::uint32_t kFolderMagic = 0x5A515646u;  // "ZQVF"
constexpr std::size_t kObjectAlignment = 16;

struct ClassState;
struct ObjectState;

// Every object starts with this header; its instance data follows at the class's dataOffset.
struct ObjectHeader {
  std::uint32_t magic;
  std::atomic<std::int32_t> holds;
  ObjectState* state;
};
constexpr std::size_t kDataOffset =
    (sizeof(ObjectHeader) + kObjectAlignment - 1) / kObjectAlignment * kObjectAlignment;

struct FolderRecord {
  std::uint32_t magic = kFolderMagic;
  std::string path;
};

// A libffi call interface for one handler signature, prepared once when the class registers.
struct CallShape {
  ffi_cif cif{};
  std::vector<ffi_type*> types;  // what cif points to: self (when passed), then the parameters
  std::vector<TypeInfo::Kind> parameters;
  TypeInfo::Kind result = TypeInfo::Kind::Nothing;
  bool withSelf = false;
  bool prepared = false;
};

// What the calls of one method table need, made once from its rows.
struct RowIndex {
  NameIndex byName;
  std::vector<std::size_t> constructors;
  std::vector<CallShape> handlers;  // per row
  std::vector<CallShape> setters;   // per row; unprepared for a row without a setter
};

struct ClassState {
  ClassInfo info;
  RowIndex methods;        // info.methods
  RowIndex sharedMethods;  // info.sharedMethods
};

// One attached event handler: a libffi closure whose C signature follows the event's
// declaration, and the C++ handler it calls.
struct EventBinding {
  ffi_closure* closure = nullptr;
  void* code = nullptr;
  ffi_cif cif{};
  std::vector<ffi_type*> types;
  EventHandler handler;
  HostObject object = nullptr;
  const EventInfo* event = nullptr;  // lives in the object's ClassState
  ~EventBinding() {
    if (closure != nullptr) ffi_closure_free(closure);
  }
};

struct ObjectState {
  std::shared_ptr<ClassState> cls;
  std::map<std::string, HostText> properties;                   // by lower-case name
  std::map<std::size_t, std::unique_ptr<EventBinding>> events;  // by event index
  bool destroying = false;
};

// One host call (or event-loop run) of the host program under way on this thread. A host
// exception raised by a plug-in, or an exception thrown by an event handler, is kept in the
// innermost frame and ends that call.
struct Frame {
  Object hostException;
  std::exception_ptr handlerError;
  Frame* outer = nullptr;  // the frame of the call this one runs inside
};

// Makes a frame the innermost one of this thread for its life.
class FrameScope {
 public:
  FrameScope();
  ~FrameScope();
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;
  Frame& frame() { return frame_; }
  // Throws what the call left: an event handler's exception first, then a host exception.
  void finish();

 private:
  Frame frame_;
};
// The innermost frame of this thread, or null outside any host call.
Frame* innermostFrame();

inline ObjectHeader* headerOf(HostObject object) { return reinterpret_cast<ObjectHeader*>(object); }

inline std::string quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace detail

struct Runtime::State {
  using ClassState = detail::ClassState;
  using ObjectHeader = detail::ObjectHeader;
  using FolderRecord = detail::FolderRecord;
  using CallShape = detail::CallShape;
  using RowIndex = detail::RowIndex;

  mutable zqv::Mutex mutex;
  // Settings.
  std::optional<double> hostVersion ZQV_GUARDED_BY(mutex) = kDefaultHostVersion;
  std::set<std::string> hidden ZQV_GUARDED_BY(mutex);
  std::map<std::string, int> failing ZQV_GUARDED_BY(mutex);
  std::map<std::string, std::size_t> lookups ZQV_GUARDED_BY(mutex);
  std::vector<std::int32_t> announced ZQV_GUARDED_BY(mutex);
  // Classes and registrations.
  std::vector<std::shared_ptr<ClassState>> classes ZQV_GUARDED_BY(mutex);
  std::vector<RegistrationRecord> registrations ZQV_GUARDED_BY(mutex);
  std::map<const ClassDefinition*, std::vector<ZqvWord>> slotsOfRecord ZQV_GUARDED_BY(mutex);
  ZqvWord nextSlot ZQV_GUARDED_BY(mutex) = 1;
  std::string loadingPath ZQV_GUARDED_BY(mutex);
  std::vector<std::string> loadErrors ZQV_GUARDED_BY(mutex);
  std::vector<void*> handles ZQV_GUARDED_BY(mutex);
  // Live handles, for checking what plug-ins pass back.
  std::unordered_set<HostObject> objects ZQV_GUARDED_BY(mutex);
  std::unordered_set<HostString> strings ZQV_GUARDED_BY(mutex);
  std::unordered_set<const FolderRecord*> folders ZQV_GUARDED_BY(mutex);
  // Observations.
  std::vector<std::string> messageBoxes ZQV_GUARDED_BY(mutex);
  std::vector<std::string> faults ZQV_GUARDED_BY(mutex);
  std::atomic<std::size_t> objectsCreated{0}, objectsDestroyed{0}, stringsBuilt{0},
      unlockStringCalls{0}, lockObjectCalls{0}, unlockObjectCalls{0};

  // Records a misuse and prints it to standard error.
  void fault(std::string text);

  // ---- Strings (Strings.cpp) ---------------------------------------------------------------
  // A new live string with one hold. The empty string is the null handle, as everywhere between
  // host and plug-in: no string of length 0 is made. Null also when memory runs out.
  HostString makeString(const char* bytes, std::size_t length, std::uint32_t encoding);
  detail::StringBox* liveString(HostString string, const char* entry);
  void releaseString(HostString string);
  HostText readString(HostString string, const char* entry);

  // ---- Objects (Objects.cpp) ---------------------------------------------------------------
  ObjectHeader* liveObject(HostObject object, const char* entry);
  // A new object of `cls` with one hold and zero-filled instance data, after the class's
  // constructor handler has run. A C++ exception from the handler passes on after the object
  // is freed.
  HostObject createObject(const std::shared_ptr<ClassState>& cls);
  void lockObject(HostObject object) { detail::headerOf(object)->holds.fetch_add(1); }
  // Drops one hold; at the last one runs the destructor handler, then frees the object.
  void unlockObject(HostObject object);
  void freeObject(HostObject object);

  // ---- Folder items (FolderItems.cpp) -------------------------------------------------------
  const FolderRecord* liveFolder(HostFolderItem item, const char* entry);

  // ---- Classes (Bundles.cpp) ---------------------------------------------------------------
  std::shared_ptr<ClassState> findClass(std::string_view name) const;
  std::shared_ptr<ClassState> requireClass(std::string_view name) const;
  void registerClass(ClassDefinition* definition);
  // Reads a class record into `cls`; why it cannot be read (kInvalidArgument), or ok.
  zqv::Status readClass(ClassDefinition* definition, ClassState& cls, bool compact);

  // ---- Calls (Calls.cpp) -------------------------------------------------------------------
  bool matches(const TypeInfo& type, const Value& value, bool exact) const;
  // The row of `rows` (indexed by `index`) that a call of `name` with `args` runs: its index.
  std::size_t choose(const ClassState& cls, const std::vector<MethodInfo>& rows,
                     const RowIndex& index, std::string_view name, const std::vector<Value>& args,
                     bool constructorsOnly, const char* what) const;
  Value invoke(ZqvHandler handler, HostObject self, const CallShape& shape,
               const std::vector<Value>& args);
  // Calls the handler of row `row` of an instance method table.
  Value callMethod(const ClassState& cls, std::size_t row, HostObject self,
                   const std::vector<Value>& args) {
    return invoke(cls.info.methods[row].handler, self, cls.methods.handlers[row], args);
  }
};

namespace detail {

// The one runtime's state, set when Runtime::instance() first makes it.
extern Runtime::State* gState;
// The state, making the runtime first if need be.
Runtime::State& state();

// ---- Calls (Calls.cpp) -------------------------------------------------------------------
ffi_type* ffiTypeOf(TypeInfo::Kind kind);
// Indexes a method table by name and prepares a call interface for each of its handlers and
// setters.
void indexRows(RowIndex& index, const std::vector<MethodInfo>& rows, bool withSelf);
HostObject requireObject(const Object& object);

// ---- Call observers (CallObservers.cpp) ----------------------------------------------------
// Tell every observer that a host call of `method` on `object` answered `result`, or that
// `object` is being destroyed.
void notifyCalled(HostObject object, std::string_view method, const Value& result);
void notifyDestroyed(HostObject object);

// ---- The resolver (Bundles.cpp) ----------------------------------------------------------
void* resolveEntry(const char* name);

// ---- The entries plug-ins look up, each in its area's file --------------------------------
// Each is called by plug-in code, so none lets an exception out.
void entryRegisterPluginVersion(std::int32_t version);
void entryPluginRegisterClass(ClassDefinition* definition);
double entryREALGetRBVersion();
HostString entryREALBuildString(const char* bytes, std::int32_t length);
void entryREALSetStringEncoding(HostString string, std::uint32_t encoding);
std::uint32_t entryREALGetStringEncoding(HostString string);
void entryREALUnlockString(HostString string);
void entryRuntimeMsgBox(HostString text);
void entryREALLockObject(HostObject object);
void entryREALUnlockObject(HostObject object);
HostObject entryPluginNewInstance(const char* className);
std::uint32_t entryREALSetPropValueString(HostObject object, const char* propertyName,
                                          HostString value);
void* entryGetEventInstance(HostObject object, ZqvWord slot);
std::uint32_t entryREALFSRefFromFolderItem(HostFolderItem item, FSRef* ref, HFSUniStr255* name);
std::uint32_t entryREALFSSpecFromFolderItem(FSSpec* fsSpec, HostFolderItem item);
void entryRuntimeRaiseException(HostObject object);

}  // namespace detail

}  // namespace zqv::host

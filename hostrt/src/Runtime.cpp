// The host runtime: bundles, the entries plug-ins look up, objects, calls through libffi,
// events through libffi closures, host exceptions, folder items and the event loop.
#include "zqv/host/Runtime.h"

#include <dlfcn.h>
#include <ffi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "Declarations.h"
#include "HostStrings.h"
#include "zqv/carbon.h"

namespace zqv::host {

using detail::sameName;

namespace {

constexpr double kCompactBelowVersion = 5.9;
constexpr std::uintptr_t kLowestTextAddress = 0x10000;
constexpr std::size_t kMaxDataSize = std::size_t{16} << 20;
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

// The rows of a method table by name, letter case ignored: an open-addressing table that a call
// probes with the name it is given, without copying or lower-casing it.
class NameIndex {
 public:
  void add(std::string_view name, std::size_t row) {
    if (std::uint32_t group = groupOf(name)) {
      groups_[group - 1].rows.push_back(row);
      return;
    }
    groups_.push_back(Group{std::string(name), {row}});
    rebuild();
  }
  // The rows named `name`, in table order; null when none is.
  const std::vector<std::size_t>* find(std::string_view name) const {
    const std::uint32_t group = groupOf(name);
    return group != 0 ? &groups_[group - 1].rows : nullptr;
  }

 private:
  struct Group {
    std::string name;
    std::vector<std::size_t> rows;
  };
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t group = 0;  // index + 1; 0 for a free slot
  };
  // The index + 1 of the group named `name`, or 0.
  std::uint32_t groupOf(std::string_view name) const {
    if (slots_.empty()) return 0;
    const std::uint32_t hash = hashOf(name);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.group == 0) return 0;
      if (slot.hash == hash && sameName(groups_[slot.group - 1].name, name)) return slot.group;
    }
  }
  static std::uint32_t hashOf(std::string_view name) {
    std::uint32_t h = 2166136261u;
    for (char c : name) {
      h ^= static_cast<unsigned char>(detail::foldCase(c));
      h *= 16777619u;
    }
    return h;
  }
  void rebuild() {
    std::size_t capacity = 8;
    while (capacity < groups_.size() * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const std::uint32_t hash = hashOf(groups_[g].name);
      std::size_t i = hash & (capacity - 1);
      while (slots_[i].group != 0) i = (i + 1) & (capacity - 1);
      slots_[i] = Slot{hash, static_cast<std::uint32_t>(g + 1)};
    }
  }
  std::vector<Group> groups_;
  std::vector<Slot> slots_;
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
};
thread_local std::vector<Frame*> tFrames;

class FrameScope {
 public:
  FrameScope() { tFrames.push_back(&frame_); }
  ~FrameScope() { tFrames.pop_back(); }
  Frame& frame() { return frame_; }
  // Throws what the call left: an event handler's exception first, then a host exception.
  void finish() {
    if (frame_.handlerError) {
      auto error = frame_.handlerError;
      frame_.handlerError = nullptr;
      std::rethrow_exception(error);
    }
    if (frame_.hostException) throw HostException(std::move(frame_.hostException));
  }

 private:
  Frame frame_;
};

ObjectHeader* headerOf(HostObject object) { return reinterpret_cast<ObjectHeader*>(object); }

std::string quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

struct Runtime::State {
  mutable std::mutex mutex;
  // Settings.
  std::optional<double> hostVersion = kDefaultHostVersion;
  std::set<std::string> hidden;
  std::map<std::string, int> failing;
  std::map<std::string, std::size_t> lookups;
  std::vector<std::int32_t> announced;
  // Classes and registrations.
  std::vector<std::shared_ptr<ClassState>> classes;
  std::vector<RegistrationRecord> registrations;
  std::map<const ClassDefinition*, std::vector<ZqvWord>> slotsOfRecord;
  ZqvWord nextSlot = 1;
  std::string loadingPath;
  std::vector<std::string> loadErrors;
  std::vector<void*> handles;
  // Live handles, for checking what plug-ins pass back.
  std::unordered_set<HostObject> objects;
  std::unordered_set<HostString> strings;
  std::unordered_set<const FolderRecord*> folders;
  // Observations.
  std::vector<std::string> messageBoxes;
  std::vector<std::string> faults;
  std::atomic<std::size_t> objectsCreated{0}, objectsDestroyed{0}, stringsBuilt{0},
      unlockStringCalls{0}, lockObjectCalls{0}, unlockObjectCalls{0};

  void fault(std::string text) {
    std::fprintf(stderr, "zqv-host: %s\n", text.c_str());
    std::lock_guard lock(mutex);
    faults.push_back(std::move(text));
  }

  // ---- Strings ------------------------------------------------------------------------------
  HostString makeString(const char* bytes, std::size_t length, std::uint32_t encoding) {
    auto* box = detail::allocateString(bytes, length, encoding);
    if (box == nullptr) return nullptr;
    auto string = &box->record;
    stringsBuilt.fetch_add(1);
    std::lock_guard lock(mutex);
    strings.insert(string);
    return string;
  }
  detail::StringBox* liveString(HostString string, const char* entry) {
    {
      std::lock_guard lock(mutex);
      if (strings.count(string) != 0) return reinterpret_cast<detail::StringBox*>(string);
    }
    char text[160];
    std::snprintf(text, sizeof text, "%s: %p is not a live host string", entry,
                  static_cast<void*>(string));
    fault(text);
    return nullptr;
  }
  void releaseString(HostString string) {
    auto* box = reinterpret_cast<detail::StringBox*>(string);
    if (box->holds.fetch_sub(1) != 1) return;
    {
      std::lock_guard lock(mutex);
      strings.erase(string);
    }
    detail::freeString(box);
  }
  HostText readString(HostString string, const char* entry) {
    if (string == nullptr) return HostText::nullString();
    auto* box = liveString(string, entry);
    if (box == nullptr) return HostText::nullString();
    return HostText{std::string(detail::bytesOf(string)), box->encoding, false};
  }

  // ---- Objects ------------------------------------------------------------------------------
  ObjectHeader* liveObject(HostObject object, const char* entry) {
    if (object != nullptr) {
      std::lock_guard lock(mutex);
      if (objects.count(object) != 0) return headerOf(object);
    }
    char text[160];
    std::snprintf(text, sizeof text, "%s: %p is not a live host object", entry,
                  static_cast<void*>(object));
    fault(text);
    return nullptr;
  }

  // A new object of `cls` with one hold and zero-filled instance data, after the class's
  // constructor handler has run. A C++ exception from the handler passes on after the object
  // is freed.
  HostObject createObject(const std::shared_ptr<ClassState>& cls) {
    const std::size_t size = kDataOffset + cls->info.dataSize;
    void* memory = ::operator new(size, std::align_val_t(kObjectAlignment));
    std::memset(memory, 0, size);
    auto* header = new (memory) ObjectHeader{};
    header->magic = kObjectMagic;
    header->holds.store(1);
    header->state = new ObjectState{cls, {}, {}, false};
    auto object = reinterpret_cast<HostObject>(memory);
    {
      std::lock_guard lock(mutex);
      objects.insert(object);
    }
    objectsCreated.fetch_add(1);
    if (cls->info.record->constructor != nullptr) {
      try {
        reinterpret_cast<void (*)(HostObject)>(cls->info.record->constructor)(object);
      } catch (...) {
        // The object never came to life: it is freed without its destructor handler.
        header->state->destroying = true;
        freeObject(object);
        throw;
      }
    }
    return object;
  }

  void lockObject(HostObject object) { headerOf(object)->holds.fetch_add(1); }

  // Drops one hold; at the last one runs the destructor handler, then frees the object.
  void unlockObject(HostObject object) {
    ObjectHeader* header = headerOf(object);
    const std::int32_t before = header->holds.fetch_sub(1);
    if (before <= 0) {
      header->holds.fetch_add(1);
      fault("REALUnlockObject: the object has no hold left to drop");
      return;
    }
    if (before != 1 || header->state->destroying) return;
    header->state->destroying = true;
    const auto& record = *header->state->cls->info.record;
    if (record.destructor != nullptr) {
      try {
        reinterpret_cast<void (*)(HostObject)>(record.destructor)(object);
      } catch (const std::exception& error) {
        fault("the destructor handler of " + header->state->cls->info.name +
              " threw: " + error.what());
      } catch (...) {
        fault("the destructor handler of " + header->state->cls->info.name + " threw");
      }
    }
    freeObject(object);
  }

  void freeObject(HostObject object) {
    ObjectHeader* header = headerOf(object);
    {
      std::lock_guard lock(mutex);
      objects.erase(object);
    }
    delete header->state;
    header->magic = 0;
    header->~ObjectHeader();
    ::operator delete(static_cast<void*>(object), std::align_val_t(kObjectAlignment));
    objectsDestroyed.fetch_add(1);
  }

  // ---- Classes ------------------------------------------------------------------------------
  std::shared_ptr<ClassState> findClass(std::string_view name) const {
    std::lock_guard lock(mutex);
    for (const auto& cls : classes) {
      if (sameName(cls->info.name, name)) return cls;
    }
    return nullptr;
  }
  std::shared_ptr<ClassState> requireClass(std::string_view name) const {
    auto cls = findClass(name);
    if (!cls) throw HostError("no class named " + quote(name) + " is registered");
    return cls;
  }

  void registerClass(ClassDefinition* definition);
  std::string readClass(ClassDefinition* definition, ClassState& cls, bool compact);

  // ---- Calls --------------------------------------------------------------------------------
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

namespace {

Runtime::State* gState = nullptr;

ffi_type* ffiTypeOf(TypeInfo::Kind kind) {
  switch (kind) {
    case TypeInfo::Kind::Nothing:
      return &ffi_type_void;
    case TypeInfo::Kind::Integer:
      return &ffi_type_sint32;
    case TypeInfo::Kind::Boolean:
      return &ffi_type_uint32;
    case TypeInfo::Kind::Double:
      return &ffi_type_double;
    case TypeInfo::Kind::String:
    case TypeInfo::Kind::FolderItem:
    case TypeInfo::Kind::Object:
      return &ffi_type_pointer;
  }
  return &ffi_type_void;
}

const FolderRecord* liveFolder(HostFolderItem item, const char* entry);

void prepareShape(CallShape& shape, bool withSelf, const std::vector<TypeInfo::Kind>& parameters,
                  TypeInfo::Kind result) {
  shape.withSelf = withSelf;
  shape.parameters = parameters;
  shape.result = result;
  if (withSelf) shape.types.push_back(&ffi_type_pointer);
  for (TypeInfo::Kind kind : parameters) shape.types.push_back(ffiTypeOf(kind));
  shape.prepared =
      std::find(parameters.begin(), parameters.end(), TypeInfo::Kind::Nothing) ==
          parameters.end() &&
      ffi_prep_cif(&shape.cif, FFI_DEFAULT_ABI, static_cast<unsigned>(shape.types.size()),
                   ffiTypeOf(result), shape.types.empty() ? nullptr : shape.types.data()) == FFI_OK;
}

// Indexes a method table by name and prepares a call interface for each of its handlers and
// setters.
void indexRows(RowIndex& index, const std::vector<MethodInfo>& rows, bool withSelf) {
  index.handlers.resize(rows.size());
  index.setters.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MethodInfo& row = rows[i];
    index.byName.add(row.name, i);
    if (row.isConstructor) index.constructors.push_back(i);
    std::vector<TypeInfo::Kind> parameters;
    for (const auto& parameter : row.parameters) parameters.push_back(parameter.type.kind);
    prepareShape(index.handlers[i], withSelf, parameters, row.result.kind);
    if (row.hasSetter) {
      prepareShape(index.setters[i], withSelf, {row.result.kind}, TypeInfo::Kind::Nothing);
    }
  }
}

// ---- Event closures -----------------------------------------------------------------------

void eventThunk(ffi_cif*, void*, void** args, void* userData) {
  auto* binding = static_cast<EventBinding*>(userData);
  Runtime::State& state = *gState;
  try {
    HostObject self = *static_cast<HostObject*>(args[0]);
    if (self != binding->object)
      state.fault("the handler of event " + binding->event->name +
                  " was called with another object than its own");
    const auto& parameters = binding->event->parameters;
    std::vector<Value> values;
    values.reserve(parameters.size());
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      void* arg = args[i + 1];
      switch (parameters[i].type.kind) {
        case TypeInfo::Kind::Integer:
          values.emplace_back(*static_cast<std::int32_t*>(arg));
          break;
        case TypeInfo::Kind::Boolean:
          values.emplace_back((*static_cast<std::uint32_t*>(arg) & 0xFFu) != 0);
          break;
        case TypeInfo::Kind::Double:
          values.emplace_back(*static_cast<double*>(arg));
          break;
        case TypeInfo::Kind::String:
          values.emplace_back(state.readString(*static_cast<HostString*>(arg), "event argument"));
          break;
        case TypeInfo::Kind::FolderItem: {
          // A null folder item arrives as nothing.
          auto* item = *static_cast<const FolderRecord**>(arg);
          if (item == nullptr)
            values.emplace_back();
          else if (liveFolder(reinterpret_cast<HostFolderItem>(const_cast<FolderRecord*>(item)),
                              "event argument") != nullptr)
            values.emplace_back(FolderItem{item->path});
          else
            values.emplace_back();
          break;
        }
        case TypeInfo::Kind::Object: {
          HostObject object = *static_cast<HostObject*>(arg);
          if (object != nullptr && state.liveObject(object, "event argument") == nullptr)
            object = nullptr;
          values.emplace_back(Object::retain(object));
          break;
        }
        case TypeInfo::Kind::Nothing:
          values.emplace_back();
          break;
      }
    }
    binding->handler(values);
  } catch (...) {
    // No exception may leave into the plug-in's C frames: it ends the host call under way.
    if (!tFrames.empty()) {
      if (!tFrames.back()->handlerError) tFrames.back()->handlerError = std::current_exception();
    } else {
      state.fault("an event handler of " + binding->event->name +
                  " threw outside any host call; the exception is dropped");
    }
  }
}

// ---- The entries ----------------------------------------------------------------------------
// Each is called by plug-in code, so none lets an exception out.

void entryRegisterPluginVersion(std::int32_t version) {
  std::lock_guard lock(gState->mutex);
  gState->announced.push_back(version);
}

void entryPluginRegisterClass(ClassDefinition* definition) {
  try {
    gState->registerClass(definition);
  } catch (const std::exception& error) {
    gState->fault(std::string("PluginRegisterClass: ") + error.what());
  }
}

double entryREALGetRBVersion() {
  std::lock_guard lock(gState->mutex);
  return gState->hostVersion.value_or(std::nan(""));
}

HostString entryREALBuildString(const char* bytes, std::int32_t length) {
  if (length < 0 || (bytes == nullptr && length > 0)) {
    gState->fault("REALBuildString: no bytes or a negative length");
    return nullptr;
  }
  return gState->makeString(bytes, static_cast<std::size_t>(length), kEncodingNone);
}

void entryREALSetStringEncoding(HostString string, std::uint32_t encoding) {
  if (string == nullptr) return;
  if (auto* box = gState->liveString(string, "REALSetStringEncoding")) box->encoding = encoding;
}

std::uint32_t entryREALGetStringEncoding(HostString string) {
  if (string == nullptr) return kEncodingNone;
  auto* box = gState->liveString(string, "REALGetStringEncoding");
  return box != nullptr ? box->encoding : kEncodingNone;
}

void entryREALLockObject(HostObject object) {
  gState->lockObjectCalls.fetch_add(1);
  if (object == nullptr) return;
  if (gState->liveObject(object, "REALLockObject")) gState->lockObject(object);
}

void entryREALUnlockObject(HostObject object) {
  gState->unlockObjectCalls.fetch_add(1);
  if (object == nullptr) return;
  if (gState->liveObject(object, "REALUnlockObject")) gState->unlockObject(object);
}

void entryREALUnlockString(HostString string) {
  gState->unlockStringCalls.fetch_add(1);
  if (string == nullptr) return;
  if (gState->liveString(string, "REALUnlockString")) gState->releaseString(string);
}

void* entryGetEventInstance(HostObject object, ZqvWord slot) {
  ObjectHeader* header = gState->liveObject(object, "GetEventInstance");
  if (header == nullptr) return nullptr;
  const auto& events = header->state->cls->info.events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].slot != slot) continue;
    auto found = header->state->events.find(i);
    return found == header->state->events.end() ? nullptr : found->second->code;
  }
  gState->fault("GetEventInstance: " + header->state->cls->info.name + " has no event slot " +
                std::to_string(slot));
  return nullptr;
}

const FolderRecord* liveFolder(HostFolderItem item, const char* entry) {
  auto* record = reinterpret_cast<const FolderRecord*>(item);
  {
    std::lock_guard lock(gState->mutex);
    if (gState->folders.count(record) != 0) return record;
  }
  gState->fault(std::string(entry) + ": not a live folder item");
  return nullptr;
}

// The item's folder and leaf name, from its absolute path. False for the root.
bool splitPath(const std::string& path, std::string& folder, std::string& leaf) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return false;
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  if (slash == std::string::npos || slash + 1 >= text.size()) return false;
  leaf = text.substr(slash + 1);
  folder = slash == 0 ? "/" : text.substr(0, slash);
  return true;
}

std::uint32_t entryREALFSRefFromFolderItem(HostFolderItem item, FSRef* ref, HFSUniStr255* name) {
  try {
    const FolderRecord* record = liveFolder(item, "REALFSRefFromFolderItem");
    if (record == nullptr || ref == nullptr) return 0;
    if (name == nullptr) {
      return FSPathMakeRef(reinterpret_cast<const UInt8*>(record->path.c_str()), ref, nullptr) ==
                     noErr
                 ? 1
                 : 0;
    }
    std::string folder, leaf;
    if (!splitPath(record->path, folder, leaf)) return 0;
    auto units = detail::utf16FromUtf8(leaf);
    if (!units || units->size() > 255) return 0;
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
    const FolderRecord* record = liveFolder(item, "REALFSSpecFromFolderItem");
    if (record == nullptr || fsSpec == nullptr) return 0;
    std::string folder, leaf;
    if (!splitPath(record->path, folder, leaf)) return 0;
    auto roman = detail::macRomanFromUtf8(leaf);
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

void entryRuntimeRaiseException(HostObject object) {
  try {
    ObjectHeader* header = gState->liveObject(object, "RuntimeRaiseException");
    if (header == nullptr) return;
    if (!header->state->cls->info.isException()) {
      gState->fault("RuntimeRaiseException: " + header->state->cls->info.name +
                    " is not an exception class");
      return;
    }
    if (tFrames.empty()) {
      gState->fault("RuntimeRaiseException outside any host call");
      return;
    }
    // The first exception raised during a call is the one the call ends with.
    if (!tFrames.back()->hostException) tFrames.back()->hostException = Object::retain(object);
  } catch (const std::exception& error) {
    gState->fault(std::string("RuntimeRaiseException: ") + error.what());
  }
}

std::uint32_t entryREALSetPropValueString(HostObject object, const char* propertyName,
                                          HostString value) {
  // The host takes over the string it is given.
  std::uint32_t done = 0;
  try {
    HostText text = gState->readString(value, "REALSetPropValueString");
    ObjectHeader* header = gState->liveObject(object, "REALSetPropValueString");
    if (header != nullptr && propertyName != nullptr) {
      const auto& properties = header->state->cls->info.properties;
      auto found = std::find_if(properties.begin(), properties.end(), [&](const PropertyInfo& p) {
        return sameName(p.name, propertyName);
      });
      if (found == properties.end() || found->type.kind != TypeInfo::Kind::String) {
        gState->fault("REALSetPropValueString: " + header->state->cls->info.name +
                      " has no string property " + quote(propertyName));
      } else {
        header->state->properties[detail::lowerCase(found->name)] = std::move(text);
        done = 1;
      }
    }
  } catch (const std::exception& error) {
    gState->fault(std::string("REALSetPropValueString: ") + error.what());
  }
  if (value != nullptr && gState->liveString(value, "REALSetPropValueString"))
    gState->releaseString(value);
  return done;
}

HostObject entryPluginNewInstance(const char* className) {
  try {
    if (className == nullptr) return nullptr;
    auto cls = gState->findClass(className);
    if (!cls) return nullptr;
    return gState->createObject(cls);
  } catch (const std::exception& error) {
    gState->fault(std::string("PluginNewInstance: ") + error.what());
  } catch (...) {
    gState->fault("PluginNewInstance: the constructor handler threw");
  }
  return nullptr;
}

void entryRuntimeMsgBox(HostString text) {
  std::string shown;
  try {
    HostText raw = gState->readString(text, "RuntimeMsgBox");
    shown = raw.null ? std::string() : detail::decodeText(raw.bytes, raw.encoding);
  } catch (const std::exception& error) {
    shown = std::string("<unreadable: ") + error.what() + ">";
  }
  std::fprintf(stderr, "RuntimeMsgBox: %s\n", shown.c_str());
  {
    std::lock_guard lock(gState->mutex);
    gState->messageBoxes.push_back(shown);
  }
  if (text != nullptr && gState->liveString(text, "RuntimeMsgBox")) gState->releaseString(text);
}

template <class F>
void* address(F function) {
  return reinterpret_cast<void*>(function);
}

const std::unordered_map<std::string, void*>& entryTable() {
  static const std::unordered_map<std::string, void*> table = {
      {"RegisterPluginVersion", address(entryRegisterPluginVersion)},
      {"PluginRegisterClass", address(entryPluginRegisterClass)},
      {"REALGetRBVersion", address(entryREALGetRBVersion)},
      {"REALBuildString", address(entryREALBuildString)},
      {"REALSetStringEncoding", address(entryREALSetStringEncoding)},
      {"REALGetStringEncoding", address(entryREALGetStringEncoding)},
      {"REALLockObject", address(entryREALLockObject)},
      {"REALUnlockObject", address(entryREALUnlockObject)},
      {"REALUnlockString", address(entryREALUnlockString)},
      {"GetEventInstance", address(entryGetEventInstance)},
      {"REALFSRefFromFolderItem", address(entryREALFSRefFromFolderItem)},
      {"REALFSSpecFromFolderItem", address(entryREALFSSpecFromFolderItem)},
      {"RuntimeRaiseException", address(entryRuntimeRaiseException)},
      {"REALSetPropValueString", address(entryREALSetPropValueString)},
      {"PluginNewInstance", address(entryPluginNewInstance)},
      {"RuntimeMsgBox", address(entryRuntimeMsgBox)},
  };
  return table;
}

void* resolveEntry(const char* name) {
  if (name == nullptr) return nullptr;
  try {
    std::string key(name);
    {
      std::lock_guard lock(gState->mutex);
      ++gState->lookups[key];
      if (gState->hidden.count(key) != 0) return nullptr;
      auto failing = gState->failing.find(key);
      if (failing != gState->failing.end() && failing->second > 0) {
        --failing->second;
        return nullptr;
      }
      if (key == "REALGetRBVersion" && !gState->hostVersion) return nullptr;
    }
    auto found = entryTable().find(key);
    return found == entryTable().end() ? nullptr : found->second;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// ---- Registration ---------------------------------------------------------------------------

std::string Runtime::State::readClass(ClassDefinition* definition, ClassState& cls, bool compact) {
  ClassInfo& info = cls.info;
  if (definition->className == nullptr) return "the record has no class name";
  info.name = definition->className;
  if (info.name.empty()) return "the record's class name is empty";
  info.record = definition;
  info.version = definition->version;
  info.dataSize = definition->dataSize;
  info.classFlags = definition->classFlags;
  info.compactMethods = compact;
  info.methodTable = definition->methods;
  if (info.dataSize > kMaxDataSize)
    return "its instance data size " + std::to_string(info.dataSize) + " is not plausible";

  auto rowError = [&](const char* table, std::size_t row, const char* text,
                      const std::string& why) {
    return std::string(table) + " row " + std::to_string(row + 1) +
           (text != nullptr ? " " + quote(text) : std::string()) + ": " + why;
  };
  auto readMethod = [&](const char* table, std::size_t row, ZqvHandler handler, ZqvHandler setter,
                        const char* declaration, ZqvWord flags, bool shared,
                        std::vector<MethodInfo>& out) -> std::string {
    if (declaration == nullptr) return rowError(table, row, nullptr, "no declaration");
    // A small number where a text pointer belongs means the table is not in the form the
    // runtime reads (a flag word read as a declaration): a clear error, not a crash.
    if (reinterpret_cast<std::uintptr_t>(declaration) < kLowestTextAddress)
      return rowError(table, row, nullptr,
                      "the declaration word holds no text pointer; the table is not in the " +
                          std::string(compact && !shared ? "compact" : "full") +
                          " form the host reads");
    MethodInfo method;
    method.declaration = declaration;
    if (auto why = detail::parseMethod(declaration, method); !why.empty())
      return rowError(table, row, declaration, why);
    method.handler = handler;
    method.setter = setter;
    method.hasSetter = setter != nullptr;
    method.methodFlags = flags;
    method.isConstructor = !shared && sameName(method.name, info.name);
    if (handler == nullptr) return rowError(table, row, declaration, "no handler");
    if (method.hasSetter &&
        (method.hasParameterList || method.result.kind == TypeInfo::Kind::Nothing))
      return rowError(table, row, declaration,
                      "a row with a setter must read \"name as type\", without parameters");
    if (method.isConstructor && method.result.kind != TypeInfo::Kind::Nothing)
      return rowError(table, row, declaration, "a constructor has no result");
    out.push_back(std::move(method));
    return {};
  };

  if (definition->methodCount != 0 && definition->methods == nullptr)
    return "it declares methods but has no method table";
  for (std::size_t i = 0; i < definition->methodCount; ++i) {
    std::string why;
    if (compact) {
      const auto& row = reinterpret_cast<const CompactMethodDefinition*>(definition->methods)[i];
      why = readMethod("methods", i, row.handler, row.setter, row.declaration, 0, false,
                       info.methods);
    } else {
      const auto& row = definition->methods[i];
      why = readMethod("methods", i, row.handler, row.setter, row.declaration, row.methodFlags,
                       false, info.methods);
    }
    if (!why.empty()) return why;
  }
  if (definition->sharedMethodCount != 0 && definition->sharedMethods == nullptr)
    return "it declares class-level methods but has no table for them";
  for (std::size_t i = 0; i < definition->sharedMethodCount; ++i) {
    const auto& row = definition->sharedMethods[i];
    if (auto why = readMethod("sharedMethods", i, row.handler, row.setter, row.declaration,
                              row.methodFlags, true, info.sharedMethods);
        !why.empty())
      return why;
    if (info.sharedMethods.back().hasSetter)
      return rowError("sharedMethods", i, row.declaration, "a class-level row has no setter");
  }
  if (definition->eventCount != 0 && definition->events == nullptr)
    return "it declares events but has no event table";
  for (std::size_t i = 0; i < definition->eventCount; ++i) {
    const auto& row = definition->events[i];
    if (row.declaration == nullptr) return rowError("events", i, nullptr, "no declaration");
    EventInfo event;
    event.declaration = row.declaration;
    if (auto why = detail::parseEvent(row.declaration, event); !why.empty())
      return rowError("events", i, row.declaration, why);
    info.events.push_back(std::move(event));
  }
  if (definition->constantCount != 0 && definition->constants == nullptr)
    return "it declares constants but has no constant table";
  for (std::size_t i = 0; i < definition->constantCount; ++i) {
    const auto& row = definition->constants[i];
    if (row.declaration == nullptr) return rowError("constants", i, nullptr, "no declaration");
    ConstantInfo constant;
    constant.declaration = row.declaration;
    if (auto why = detail::parseConstant(row.declaration, constant); !why.empty())
      return rowError("constants", i, row.declaration, why);
    info.constants.push_back(std::move(constant));
  }
  if (definition->propertyCount != 0 && definition->properties == nullptr)
    return "it declares properties but has no property table";
  for (std::size_t i = 0; i < definition->propertyCount; ++i) {
    const auto& row = definition->properties[i];
    if (row.declaration == nullptr) return rowError("properties", i, nullptr, "no declaration");
    PropertyInfo property;
    property.declaration = row.declaration;
    if (auto why = detail::parseProperty(row.declaration, property); !why.empty())
      return rowError("properties", i, row.declaration, why);
    info.properties.push_back(std::move(property));
  }
  return {};
}

void Runtime::State::registerClass(ClassDefinition* definition) {
  if (definition == nullptr) {
    fault("PluginRegisterClass: no record");
    return;
  }
  bool compact;
  std::string bundle;
  {
    std::lock_guard lock(mutex);
    // The runtime reads the method rows in the form that matches the version it answers.
    compact =
        !hostVersion || *hostVersion < kCompactBelowVersion || hidden.count("REALGetRBVersion");
    bundle = loadingPath;
  }
  auto cls = std::make_shared<ClassState>();
  cls->info.bundlePath = bundle;
  RegistrationRecord registration;
  registration.record = definition;
  registration.compactMethods = compact;
  registration.className = definition->className != nullptr ? definition->className : "";
  std::string why = readClass(definition, *cls, compact);
  if (why.empty()) {
    indexRows(cls->methods, cls->info.methods, true);
    indexRows(cls->sharedMethods, cls->info.sharedMethods, false);
  }

  std::lock_guard lock(mutex);
  std::size_t replace = classes.size();
  if (why.empty()) {
    for (std::size_t i = 0; i < classes.size(); ++i) {
      if (!sameName(classes[i]->info.name, cls->info.name)) continue;
      if (classes[i]->info.record == definition) {
        replace = i;
      } else {
        why = "a class of that name is already registered (by " +
              (classes[i]->info.bundlePath.empty() ? std::string("another record")
                                                   : classes[i]->info.bundlePath) +
              ")";
      }
      break;
    }
  }
  if (!why.empty()) {
    registration.error = "class " + quote(registration.className) + ": " + why;
    registrations.push_back(registration);
    loadErrors.push_back(registration.error);
    std::fprintf(stderr, "zqv-host: cannot register %s\n", registration.error.c_str());
    return;
  }
  // The instance-data offset and the event slots go into the plug-in's own record. A record
  // registered again keeps its slots.
  definition->dataOffset = kDataOffset;
  cls->info.dataOffset = kDataOffset;
  auto& slots = slotsOfRecord[definition];
  for (std::size_t i = 0; i < cls->info.events.size(); ++i) {
    if (i >= slots.size()) slots.push_back(nextSlot++);
    cls->info.events[i].slot = slots[i];
    definition->events[i].eventSlot = slots[i];
  }
  if (replace < classes.size()) {
    classes[replace] = cls;
  } else {
    classes.push_back(cls);
  }
  registrations.push_back(registration);
}

// ---- Calls ----------------------------------------------------------------------------------

bool Runtime::State::matches(const TypeInfo& type, const Value& value, bool exact) const {
  switch (type.kind) {
    case TypeInfo::Kind::Nothing:
      return false;
    case TypeInfo::Kind::Integer:
      return value.kind() == Value::Kind::Integer;
    case TypeInfo::Kind::Boolean:
      return value.kind() == Value::Kind::Boolean;
    case TypeInfo::Kind::Double:
      return value.kind() == Value::Kind::Double ||
             (!exact && value.kind() == Value::Kind::Integer);
    case TypeInfo::Kind::String:
      return value.kind() == Value::Kind::String;
    case TypeInfo::Kind::FolderItem:
      return value.kind() == Value::Kind::FolderItem;
    case TypeInfo::Kind::Object: {
      if (value.kind() != Value::Kind::Object) return false;
      if (!value.object()) return true;
      return sameName(headerOf(value.object().get())->state->cls->info.name, type.className);
    }
  }
  return false;
}

std::size_t Runtime::State::choose(const ClassState& cls, const std::vector<MethodInfo>& rows,
                                   const RowIndex& index, std::string_view name,
                                   const std::vector<Value>& args, bool constructorsOnly,
                                   const char* what) const {
  static const std::vector<std::size_t> kNone;
  const std::vector<std::size_t>* named = &index.constructors;
  if (!constructorsOnly) {
    const std::vector<std::size_t>* found = index.byName.find(name);
    named = found != nullptr ? found : &kNone;
  }
  // Exact kinds first; then an integer may stand for a double.
  for (bool exact : {true, false}) {
    for (std::size_t i : *named) {
      const MethodInfo& row = rows[i];
      if (row.parameters.size() != args.size()) continue;
      bool fits = true;
      for (std::size_t k = 0; k < args.size() && fits; ++k)
        fits = matches(row.parameters[k].type, args[k], exact);
      if (fits) return i;
    }
  }
  std::string message;
  if (named->empty()) {
    message = cls.info.name + " has no " + what + " " + quote(name);
  } else {
    message = "no " + std::string(what) + " " + quote(name) + " of " + cls.info.name + " takes (";
    for (std::size_t i = 0; i < args.size(); ++i)
      message += (i ? ", " : "") + std::string(kindName(args[i].kind()));
    message += "); declared:";
    for (std::size_t i : *named) message += " " + quote(rows[i].declaration);
  }
  throw HostError(message);
}

Value Runtime::State::invoke(ZqvHandler handler, HostObject self, const CallShape& shape,
                             const std::vector<Value>& args) {
  union Slot {
    std::int32_t integer;
    std::uint32_t word;
    double number;
    void* pointer;
  };
  const std::size_t count = shape.parameters.size() + (shape.withSelf ? 1 : 0);
  // Calls of up to this many arguments keep them on the stack.
  constexpr std::size_t kInline = 12;
  Slot inlineSlots[kInline];
  void* inlineValues[kInline];
  std::vector<Slot> moreSlots;
  std::vector<void*> moreValues;
  Slot* slots = inlineSlots;
  void** values = inlineValues;
  if (count > kInline) {
    moreSlots.resize(count);
    moreValues.resize(count);
    slots = moreSlots.data();
    values = moreValues.data();
  }

  // What the call made for its arguments, released when it ends in any way.
  struct Temporaries {
    State& state;
    std::vector<HostString> strings;
    std::vector<std::unique_ptr<FolderRecord>> folders;
    ~Temporaries() {
      for (HostString string : strings) state.releaseString(string);
      if (folders.empty()) return;
      std::lock_guard lock(state.mutex);
      for (const auto& folder : folders) state.folders.erase(folder.get());
    }
  } temporaries{*this, {}, {}};

  std::size_t n = 0;
  if (shape.withSelf) {
    slots[n].pointer = self;
    ++n;
  }
  for (std::size_t i = 0; i < shape.parameters.size(); ++i, ++n) {
    const Value& arg = args[i];
    switch (shape.parameters[i]) {
      case TypeInfo::Kind::Integer:
        slots[n].integer = arg.integer();
        break;
      case TypeInfo::Kind::Boolean:
        slots[n].word = arg.boolean() ? 1 : 0;
        break;
      case TypeInfo::Kind::Double:
        slots[n].number = arg.kind() == Value::Kind::Integer ? arg.integer() : arg.number();
        break;
      case TypeInfo::Kind::String: {
        const HostText& text = arg.hostText();
        HostString string = nullptr;
        if (!text.null) {
          string = makeString(text.bytes.data(), text.bytes.size(), text.encoding);
          if (string == nullptr) throw std::bad_alloc();
          temporaries.strings.push_back(string);
        }
        slots[n].pointer = string;
        break;
      }
      case TypeInfo::Kind::FolderItem: {
        auto folder = std::make_unique<FolderRecord>();
        folder->path = arg.folderItem().path;
        slots[n].pointer = folder.get();
        {
          std::lock_guard lock(mutex);
          folders.insert(folder.get());
        }
        temporaries.folders.push_back(std::move(folder));
        break;
      }
      case TypeInfo::Kind::Object:
        slots[n].pointer = arg.object().get();
        break;
      case TypeInfo::Kind::Nothing:
        throw HostError("a parameter cannot be of type nothing");
    }
  }
  for (std::size_t i = 0; i < count; ++i) values[i] = &slots[i];
  if (!shape.prepared) throw HostError("libffi cannot prepare the call");

  union {
    ffi_arg word;
    double number;
    void* pointer;
  } answer{};
  FrameScope scope;
  ffi_call(const_cast<ffi_cif*>(&shape.cif), reinterpret_cast<void (*)(void)>(handler), &answer,
           count == 0 ? nullptr : values);

  Value outcome;
  switch (shape.result) {
    case TypeInfo::Kind::Nothing:
      break;
    case TypeInfo::Kind::Integer:
      outcome = Value(static_cast<std::int32_t>(static_cast<std::uint32_t>(answer.word)));
      break;
    case TypeInfo::Kind::Boolean:
      outcome = Value((answer.word & 0xFFu) != 0);
      break;
    case TypeInfo::Kind::Double:
      outcome = Value(answer.number);
      break;
    case TypeInfo::Kind::String: {
      // The handler hands its string over: read it, then drop that hold.
      auto string = static_cast<HostString>(answer.pointer);
      outcome = Value(readString(string, "a string result"));
      if (string != nullptr && liveString(string, "a string result")) releaseString(string);
      break;
    }
    case TypeInfo::Kind::FolderItem: {
      auto* folder = static_cast<const FolderRecord*>(answer.pointer);
      if (folder != nullptr &&
          liveFolder(reinterpret_cast<HostFolderItem>(const_cast<FolderRecord*>(folder)),
                     "a folder item result") != nullptr)
        outcome = Value(FolderItem{folder->path});
      break;
    }
    case TypeInfo::Kind::Object: {
      // The handler hands over a hold on the object it answers.
      auto object = static_cast<HostObject>(answer.pointer);
      if (object != nullptr && liveObject(object, "an object result") == nullptr) object = nullptr;
      outcome = Value(Object::adopt(object));
      break;
    }
  }
  scope.finish();
  return outcome;
}

// ---- Object ---------------------------------------------------------------------------------

Object Object::retain(HostObject object) {
  if (object == nullptr) return Object();
  if (gState == nullptr || gState->liveObject(object, "Object::retain") == nullptr)
    throw HostError("not a live host object");
  gState->lockObject(object);
  return Object(object);
}
Object Object::adopt(HostObject object) noexcept { return Object(object); }
Object::Object(const Object& other) : object_(other.object_) {
  if (object_ != nullptr) gState->lockObject(object_);
}
Object::Object(Object&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    Object copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    reset();
    object_ = other.object_;
    other.object_ = nullptr;
  }
  return *this;
}
Object::~Object() { reset(); }
void Object::reset() noexcept {
  if (object_ == nullptr) return;
  HostObject object = object_;
  object_ = nullptr;
  gState->unlockObject(object);
}
std::string Object::className() const {
  if (object_ == nullptr) throw HostError("the object is nil");
  return headerOf(object_)->state->cls->info.name;
}
std::int32_t Object::holdCount() const {
  return object_ == nullptr ? 0 : headerOf(object_)->holds.load();
}
void* Object::instanceData() const {
  return object_ == nullptr ? nullptr : reinterpret_cast<char*>(object_) + kDataOffset;
}

// ---- Runtime --------------------------------------------------------------------------------

Runtime& Runtime::instance() {
  // Never destroyed: plug-ins keep the resolver and the entries for the life of the process.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() : state_(std::make_unique<State>()) { gState = state_.get(); }
Runtime::~Runtime() = default;

REALEntryResolver Runtime::resolver() {
  instance();
  return &resolveEntry;
}

void Runtime::setHostVersion(std::optional<double> version) {
  std::lock_guard lock(state_->mutex);
  state_->hostVersion = version;
}
std::optional<double> Runtime::hostVersion() const {
  std::lock_guard lock(state_->mutex);
  return state_->hostVersion;
}
void Runtime::hideEntry(const std::string& name, bool hidden) {
  std::lock_guard lock(state_->mutex);
  if (hidden)
    state_->hidden.insert(name);
  else
    state_->hidden.erase(name);
}
void Runtime::failLookups(const std::string& name, int times) {
  std::lock_guard lock(state_->mutex);
  state_->failing[name] = times;
}
std::size_t Runtime::lookupCount(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->lookups.find(name);
  return found == state_->lookups.end() ? 0 : found->second;
}
std::vector<std::int32_t> Runtime::announcedVersions() const {
  std::lock_guard lock(state_->mutex);
  return state_->announced;
}

void Runtime::reset() {
  std::lock_guard lock(state_->mutex);
  if (!state_->objects.empty())
    throw HostError("cannot reset the runtime while " + std::to_string(state_->objects.size()) +
                    " host objects are alive");
  state_->hostVersion = kDefaultHostVersion;
  state_->hidden.clear();
  state_->failing.clear();
  state_->lookups.clear();
  state_->announced.clear();
  state_->classes.clear();
  state_->registrations.clear();
  state_->loadErrors.clear();
  state_->messageBoxes.clear();
  state_->faults.clear();
}

void Runtime::loadPlugin(const std::string& path) {
  // An absolute path, so that dlopen opens this file and never searches the library path.
  std::error_code ignored;
  const std::string file = std::filesystem::absolute(path, ignored).string();
  void* handle = dlopen(file.empty() ? path.c_str() : file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw HostError("cannot open plug-in bundle " + path + ": " + (why ? why : "unknown error"));
  }
  auto entry = reinterpret_cast<REALPluginMainProc>(dlsym(handle, "REALPluginMain"));
  if (entry == nullptr) {
    dlclose(handle);
    throw HostError("plug-in bundle " + path + " has no REALPluginMain entry");
  }
  {
    std::lock_guard lock(state_->mutex);
    // A bundle stays loaded for the life of the process: its classes and closures may be in
    // use anywhere.
    state_->handles.push_back(handle);
    state_->loadingPath = path;
    state_->loadErrors.clear();
  }
  struct Done {
    State& state;
    ~Done() {
      std::lock_guard lock(state.mutex);
      state.loadingPath.clear();
    }
  } done{*state_};
  entry(&resolveEntry);
  std::vector<std::string> errors;
  {
    std::lock_guard lock(state_->mutex);
    errors.swap(state_->loadErrors);
  }
  if (!errors.empty()) {
    std::string message = "plug-in bundle " + path + ": cannot register ";
    for (std::size_t i = 0; i < errors.size(); ++i) message += (i ? "; " : "") + errors[i];
    throw HostError(message);
  }
}

std::vector<ClassInfo> Runtime::classes() const {
  std::lock_guard lock(state_->mutex);
  std::vector<ClassInfo> out;
  for (const auto& cls : state_->classes) out.push_back(cls->info);
  return out;
}
std::optional<ClassInfo> Runtime::findClass(std::string_view name) const {
  auto cls = state_->findClass(name);
  if (!cls) return std::nullopt;
  return cls->info;
}
std::vector<RegistrationRecord> Runtime::registrations() const {
  std::lock_guard lock(state_->mutex);
  return state_->registrations;
}

namespace {
HostObject requireObject(const Object& object) {
  if (!object) throw HostError("the object is nil");
  return object.get();
}
}  // namespace

Object Runtime::newObject(std::string_view className, const std::vector<Value>& args) {
  auto cls = state_->requireClass(className);
  bool hasConstructors = std::any_of(cls->info.methods.begin(), cls->info.methods.end(),
                                     [](const MethodInfo& m) { return m.isConstructor; });
  std::size_t constructor = 0;
  if (hasConstructors) {
    constructor = state_->choose(*cls, cls->info.methods, cls->methods, cls->info.name, args, true,
                                 "constructor");
  } else if (!args.empty()) {
    throw HostError(cls->info.name + " declares no constructor that takes arguments");
  }
  Object object;
  {
    FrameScope scope;
    object = Object::adopt(state_->createObject(cls));
    scope.finish();
  }
  if (hasConstructors) state_->callMethod(*cls, constructor, object.get(), args);
  return object;
}

Value Runtime::call(const Object& object, std::string_view name, const std::vector<Value>& args) {
  HostObject self = requireObject(object);
  const auto& cls = *headerOf(self)->state->cls;
  const std::size_t row =
      state_->choose(cls, cls.info.methods, cls.methods, name, args, false, "method");
  return state_->callMethod(cls, row, self, args);
}

Value Runtime::callShared(std::string_view className, std::string_view name,
                          const std::vector<Value>& args) {
  auto cls = state_->requireClass(className);
  const std::size_t row = state_->choose(*cls, cls->info.sharedMethods, cls->sharedMethods, name,
                                         args, false, "class-level method");
  return state_->invoke(cls->info.sharedMethods[row].handler, nullptr,
                        cls->sharedMethods.handlers[row], args);
}

Value Runtime::get(const Object& object, std::string_view name) {
  HostObject self = requireObject(object);
  const auto& cls = *headerOf(self)->state->cls;
  for (std::size_t row = 0; row < cls.info.methods.size(); ++row) {
    const MethodInfo& method = cls.info.methods[row];
    if (sameName(method.name, name) && method.parameters.empty() &&
        method.result.kind != TypeInfo::Kind::Nothing)
      return state_->callMethod(cls, row, self, {});
  }
  throw HostError(cls.info.name + " has no property " + quote(name));
}

void Runtime::set(const Object& object, std::string_view name, const Value& value) {
  HostObject self = requireObject(object);
  const auto& cls = *headerOf(self)->state->cls;
  for (std::size_t row = 0; row < cls.info.methods.size(); ++row) {
    const MethodInfo& method = cls.info.methods[row];
    if (!sameName(method.name, name) || !method.hasSetter) continue;
    if (!state_->matches(method.result, value, false))
      throw HostError("property " + quote(method.declaration) + " of " + cls.info.name +
                      " cannot be set to " + kindName(value.kind()));
    state_->invoke(method.setter, self, cls.methods.setters[row], {value});
    return;
  }
  throw HostError(cls.info.name + " has no property " + quote(name) + " that can be set");
}

std::int64_t Runtime::constant(std::string_view className, std::string_view name) const {
  auto cls = state_->requireClass(className);
  for (const auto& constant : cls->info.constants) {
    if (sameName(constant.name, name)) return constant.value;
  }
  throw HostError(cls->info.name + " has no constant " + quote(name));
}

std::optional<std::string> Runtime::stringProperty(const Object& object,
                                                   std::string_view name) const {
  HostObject self = requireObject(object);
  const auto& properties = headerOf(self)->state->properties;
  auto found = properties.find(detail::lowerCase(name));
  if (found == properties.end()) return std::nullopt;
  if (found->second.null) return std::string();
  return detail::decodeText(found->second.bytes, found->second.encoding);
}

void Runtime::on(const Object& object, std::string_view eventName, EventHandler handler) {
  HostObject self = requireObject(object);
  if (!handler) throw HostError("an event handler must be callable");
  ObjectState& objectState = *headerOf(self)->state;
  const auto& events = objectState.cls->info.events;
  std::size_t index = 0;
  while (index < events.size() && !sameName(events[index].name, eventName)) ++index;
  if (index == events.size())
    throw HostError(objectState.cls->info.name + " has no event " + quote(eventName));
  auto& binding = objectState.events[index];
  if (binding) {
    binding->handler = std::move(handler);
    return;
  }
  auto made = std::make_unique<EventBinding>();
  made->object = self;
  made->event = &events[index];
  made->handler = std::move(handler);
  made->types.push_back(&ffi_type_pointer);
  for (const auto& parameter : events[index].parameters)
    made->types.push_back(ffiTypeOf(parameter.type.kind));
  if (ffi_prep_cif(&made->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(made->types.size()),
                   &ffi_type_void, made->types.data()) != FFI_OK)
    throw HostError("libffi cannot prepare the event signature");
  made->closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &made->code));
  if (made->closure == nullptr) throw std::bad_alloc();
  if (ffi_prep_closure_loc(made->closure, &made->cif, eventThunk, made.get(), made->code) != FFI_OK)
    throw HostError("libffi cannot make the event closure");
  binding = std::move(made);
}

void Runtime::off(const Object& object, std::string_view eventName) {
  HostObject self = requireObject(object);
  ObjectState& objectState = *headerOf(self)->state;
  const auto& events = objectState.cls->info.events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (sameName(events[i].name, eventName)) {
      objectState.events.erase(i);
      return;
    }
  }
  throw HostError(objectState.cls->info.name + " has no event " + quote(eventName));
}

bool Runtime::hasHandler(const Object& object, std::string_view eventName) const {
  HostObject self = requireObject(object);
  const ObjectState& objectState = *headerOf(self)->state;
  const auto& events = objectState.cls->info.events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (sameName(events[i].name, eventName)) return objectState.events.count(i) != 0;
  }
  return false;
}

void Runtime::runEventLoop(double seconds) {
  runEventLoopUntil([] { return false; }, seconds);
}

bool Runtime::runEventLoopUntil(const std::function<bool()>& done, double timeoutSeconds) {
  FrameScope scope;
  Frame& frame = scope.frame();
  bool last = false;
  zqv::platform::runCurrentEventLoopUntil(
      [&] {
        if (frame.hostException || frame.handlerError) return true;
        last = done();
        return last;
      },
      timeoutSeconds);
  scope.finish();
  return last;
}

std::vector<std::string> Runtime::messageBoxes() const {
  std::lock_guard lock(state_->mutex);
  return state_->messageBoxes;
}
void Runtime::clearMessageBoxes() {
  std::lock_guard lock(state_->mutex);
  state_->messageBoxes.clear();
}
std::vector<std::string> Runtime::faults() const {
  std::lock_guard lock(state_->mutex);
  return state_->faults;
}
Counters Runtime::counters() const {
  Counters out;
  out.objectsCreated = state_->objectsCreated.load();
  out.objectsDestroyed = state_->objectsDestroyed.load();
  out.stringsBuilt = state_->stringsBuilt.load();
  out.unlockStringCalls = state_->unlockStringCalls.load();
  out.lockObjectCalls = state_->lockObjectCalls.load();
  out.unlockObjectCalls = state_->unlockObjectCalls.load();
  std::lock_guard lock(state_->mutex);
  out.objectsAlive = state_->objects.size();
  out.stringsAlive = state_->strings.size();
  out.faults = state_->faults.size();
  return out;
}

}  // namespace zqv::host

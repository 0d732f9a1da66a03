// Bundles and registration: loading a bundle and calling its entry with the resolver, the
// resolver's table of entries, and reading each class record a plug-in registers.
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "RuntimeState.h"

namespace zqv::host {

using detail::gState;
using detail::kDataOffset;
using detail::quote;
using detail::sameName;

namespace {

// Strictly below, so 5.8 means compact method rows while 5.9 and the default 2023.0 mean full
// ones.
constexpr double kCompactBelowVersion = 5.9;
// 65536. A declaration word below it cannot be a text address, so readMethod refuses the row
// before anything reads through the pointer.
constexpr std::uintptr_t kLowestTextAddress = 0x10000;
// 16 MiB, or 16777216 bytes. That size itself still passes; one byte more is refused.
constexpr std::size_t kMaxDataSize = std::size_t{16} << 20;
constexpr const char* kSpeechBundleName = "ZQVSpeech.so";
constexpr const char* kExceptionBundleName = "ZQVException.so";

// Why row `row` (counted from 0) of a class's table `table` was refused, with its declaration
// when it has one.
zqv::Status rowError(const char* table, std::size_t row, const char* text, const std::string& why) {
  return zqv::Status(zqv::StatusCode::kInvalidArgument,
                     std::string(table) + " row " + std::to_string(row + 1) +
                         (text != nullptr ? " " + quote(text) : std::string()) + ": " + why);
}

zqv::Status invalid(const char* why) { return zqv::Status(zqv::StatusCode::kInvalidArgument, why); }

// A row of a method table, compact, full or class-level, as readMethod reads it.
struct MethodRow {
  ZqvHandler handler;
  ZqvHandler setter;
  const char* declaration;
  ZqvWord flags;
};

// Reads a row of the class `info`'s instance methods, or of its class-level methods when
// `shared`, into `out`; why it was refused.
zqv::Status readMethod(const ClassInfo& info, const char* table, std::size_t index,
                       const MethodRow& row, bool shared, std::vector<MethodInfo>& out) {
  const char* declaration = row.declaration;
  if (declaration == nullptr) return rowError(table, index, nullptr, "no declaration");
  // A small number where a text pointer belongs means the table is not in the form the
  // runtime reads (a flag word read as a declaration): a clear error, not a crash.
  if (reinterpret_cast<std::uintptr_t>(declaration) < kLowestTextAddress)
    return rowError(table, index, nullptr,
                    "the declaration word holds no text pointer; the table is not in the " +
                        std::string(info.compactMethods && !shared ? "compact" : "full") +
                        " form the host reads");
  MethodInfo method;
  method.declaration = declaration;
  if (auto why = detail::parseMethod(declaration, method); !why.empty())
    return rowError(table, index, declaration, why);
  method.handler = row.handler;
  method.setter = row.setter;
  method.hasSetter = row.setter != nullptr;
  method.methodFlags = row.flags;
  method.isConstructor = !shared && sameName(method.name, info.name);
  if (row.handler == nullptr) return rowError(table, index, declaration, "no handler");
  if (method.hasSetter &&
      (method.hasParameterList || method.result.kind == TypeInfo::Kind::Nothing))
    return rowError(table, index, declaration,
                    "a row with a setter must read \"name as type\", without parameters");
  if (method.isConstructor && method.result.kind != TypeInfo::Kind::Nothing)
    return rowError(table, index, declaration, "a constructor has no result");
  out.push_back(std::move(method));
  return {};
}

// The instance methods, from the compact table or the full one.
zqv::Status readMethods(const ClassDefinition& definition, ClassInfo& info) {
  if (definition.methodCount != 0 && definition.methods == nullptr)
    return invalid("it declares methods but has no method table");
  for (std::size_t i = 0; i < definition.methodCount; ++i) {
    MethodRow row;
    if (info.compactMethods) {
      const auto& compact = reinterpret_cast<const CompactMethodDefinition*>(definition.methods)[i];
      row = {compact.handler, compact.setter, compact.declaration, 0};
    } else {
      const auto& full = definition.methods[i];
      row = {full.handler, full.setter, full.declaration, full.methodFlags};
    }
    if (zqv::Status read = readMethod(info, "methods", i, row, false, info.methods); !read.ok())
      return read;
  }
  return {};
}

zqv::Status readSharedMethods(const ClassDefinition& definition, ClassInfo& info) {
  if (definition.sharedMethodCount != 0 && definition.sharedMethods == nullptr)
    return invalid("it declares class-level methods but has no table for them");
  for (std::size_t i = 0; i < definition.sharedMethodCount; ++i) {
    const auto& row = definition.sharedMethods[i];
    if (zqv::Status read = readMethod(info, "sharedMethods", i,
                                      {row.handler, row.setter, row.declaration, row.methodFlags},
                                      true, info.sharedMethods);
        !read.ok())
      return read;
    if (info.sharedMethods.back().hasSetter)
      return rowError("sharedMethods", i, row.declaration, "a class-level row has no setter");
  }
  return {};
}

// Reads the rows of a table of declarations (events, constants, properties) with `parse`.
// `missing` says why a count without a table is refused.
template <class Row, class Info>
zqv::Status readDeclarations(const char* table, const Row* rows, std::size_t count,
                             const char* missing, std::string (*parse)(std::string_view, Info&),
                             std::vector<Info>& out) {
  if (count != 0 && rows == nullptr) return invalid(missing);
  for (std::size_t i = 0; i < count; ++i) {
    const Row& row = rows[i];
    if (row.declaration == nullptr) return rowError(table, i, nullptr, "no declaration");
    Info read;
    read.declaration = row.declaration;
    if (auto why = parse(row.declaration, read); !why.empty())
      return rowError(table, i, row.declaration, why);
    out.push_back(std::move(read));
  }
  return {};
}

}  // namespace

namespace detail {

void entryRegisterPluginVersion(std::int32_t version) {
  zqv::MutexLock lock(gState->mutex);
  gState->announced.push_back(version);
}

// Plug-in code calls this, so a standard exception is turned into a fault here instead of
// unwinding through the caller. A refused class does not take this path: registerClass records it
// and returns normally.
void entryPluginRegisterClass(ClassDefinition* definition) {
  try {
    gState->registerClass(definition);
  } catch (const std::exception& error) {
    gState->fault(std::string("PluginRegisterClass: ") + error.what());
  }
}

double entryREALGetRBVersion() {
  zqv::MutexLock lock(gState->mutex);
  return gState->hostVersion.value_or(std::nan(""));
}

namespace {

// Entries of different signatures share one table as plain pointers, as with dlsym. The plug-in
// must cast each back to its exact signature before calling it.
template <class F>
void* address(F function) {
  return reinterpret_cast<void*>(function);
}

// Built on the first lookup and constant afterwards, which is why resolveEntry may search it
// without holding the mutex.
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

}  // namespace

void* resolveEntry(const char* name) {
  if (name == nullptr) return nullptr;
  try {
    std::string key(name);
    {
      zqv::MutexLock lock(gState->mutex);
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

}  // namespace detail

// ---- Registration ---------------------------------------------------------------------------

std::shared_ptr<detail::ClassState> Runtime::State::findClass(std::string_view name) const {
  zqv::MutexLock lock(mutex);
  for (const auto& cls : classes) {
    if (sameName(cls->info.name, name)) return cls;
  }
  return nullptr;
}
std::shared_ptr<detail::ClassState> Runtime::State::requireClass(std::string_view name) const {
  auto cls = findClass(name);
  if (!cls) throw HostError("no class named " + quote(name) + " is registered");
  return cls;
}

zqv::Status Runtime::State::readClass(ClassDefinition* definition, ClassState& cls, bool compact) {
  ClassInfo& info = cls.info;
  if (definition->className == nullptr) return invalid("the record has no class name");
  info.name = definition->className;
  if (info.name.empty()) return invalid("the record's class name is empty");
  info.record = definition;
  info.version = definition->version;
  info.dataSize = definition->dataSize;
  info.classFlags = definition->classFlags;
  info.compactMethods = compact;
  info.methodTable = definition->methods;
  if (info.dataSize > kMaxDataSize)
    return zqv::Status(
        zqv::StatusCode::kInvalidArgument,
        "its instance data size " + std::to_string(info.dataSize) + " is not plausible");
  if (zqv::Status read = readMethods(*definition, info); !read.ok()) return read;
  if (zqv::Status read = readSharedMethods(*definition, info); !read.ok()) return read;
  if (zqv::Status read = readDeclarations("events", definition->events, definition->eventCount,
                                          "it declares events but has no event table",
                                          detail::parseEvent, info.events);
      !read.ok())
    return read;
  if (zqv::Status read = readDeclarations(
          "constants", definition->constants, definition->constantCount,
          "it declares constants but has no constant table", detail::parseConstant, info.constants);
      !read.ok())
    return read;
  return readDeclarations("properties", definition->properties, definition->propertyCount,
                          "it declares properties but has no property table", detail::parseProperty,
                          info.properties);
}

void Runtime::State::registerClass(ClassDefinition* definition) {
  if (definition == nullptr) {
    fault("PluginRegisterClass: no record");
    return;
  }
  bool compact;
  std::string bundle;
  {
    zqv::MutexLock lock(mutex);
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
  std::string why = readClass(definition, *cls, compact).message();
  if (why.empty()) {
    indexRows(cls->methods, cls->info.methods, true);
    indexRows(cls->sharedMethods, cls->info.sharedMethods, false);
  }

  zqv::MutexLock lock(mutex);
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

// ---- Loading --------------------------------------------------------------------------------

void Runtime::loadPlugin(const std::string& path, ExceptionBundle exceptionBundle) {
  // An absolute path, so that dlopen opens this file and never searches the library path.
  std::error_code ignored;
  const std::string file = std::filesystem::absolute(path, ignored).string();
  void* handle = dlopen(file.empty() ? path.c_str() : file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror() usually starts with the file's own name; the message names it once.
    const char* why = dlerror();
    std::string reason = why ? why : "unknown error";
    for (const std::string& name : {file, path}) {
      if (!name.empty() && reason.starts_with(name + ": ")) {
        reason.erase(0, name.size() + 2);
        break;
      }
    }
    throw HostError("cannot open plug-in bundle " + path + ": " + reason);
  }
  auto entry = reinterpret_cast<REALPluginMainProc>(dlsym(handle, "REALPluginMain"));
  if (entry == nullptr) {
    dlclose(handle);
    throw HostError("plug-in bundle " + path + " has no REALPluginMain entry");
  }
  {
    zqv::MutexLock lock(state_->mutex);
    // A bundle stays loaded for the life of the process: its classes and closures may be in
    // use anywhere.
    state_->handles.push_back(handle);
    state_->loadingPath = path;
    state_->loadErrors.clear();
  }
  struct Done {
    State& state;
    ~Done() {
      zqv::MutexLock lock(state.mutex);
      state.loadingPath.clear();
    }
  } done{*state_};
  entry(&detail::resolveEntry);
  std::vector<std::string> errors;
  {
    zqv::MutexLock lock(state_->mutex);
    errors.swap(state_->loadErrors);
  }
  if (!errors.empty()) {
    std::string message = "plug-in bundle " + path + ": cannot register ";
    for (std::size_t i = 0; i < errors.size(); ++i) message += (i ? "; " : "") + errors[i];
    throw HostError(message);
  }
  if (exceptionBundle == ExceptionBundle::LoadBeside) loadExceptionBundleBeside(path);
}

void Runtime::loadExceptionBundleBeside(const std::string& path) {
  namespace fs = std::filesystem;
  if (fs::path(path).filename() != kSpeechBundleName) return;
  {
    zqv::MutexLock lock(state_->mutex);
    for (const auto& cls : state_->classes) {
      if (cls->info.isException()) return;
    }
  }
  const fs::path beside = fs::path(path).parent_path() / kExceptionBundleName;
  std::error_code error;
  if (!fs::exists(beside, error)) {
    std::fprintf(stderr,
                 "zqv-host: %s is not beside %s: load it with Runtime::loadPlugin before making "
                 "objects, or a platform exception inside the speech bundle ends the process\n",
                 kExceptionBundleName, path.c_str());
    return;
  }
  loadPlugin(beside.string(), ExceptionBundle::Skip);
}

std::vector<ClassInfo> Runtime::classes() const {
  zqv::MutexLock lock(state_->mutex);
  std::vector<ClassInfo> out;
  for (const auto& cls : state_->classes) out.push_back(cls->info);
  return out;
}
std::optional<ClassInfo> Runtime::findClass(std::string_view name) const {
  auto cls = state_->findClass(name);
  if (!cls) return std::nullopt;
  return cls->info;
}

}  // namespace zqv::host

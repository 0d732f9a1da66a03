// Host objects and their holds: making and freeing objects, the Object handle, the entries that
// take and drop holds or make objects for plug-ins, and the string properties the host stores.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "RuntimeState.h"

namespace zqv::host {

using detail::gState;
using detail::headerOf;
using detail::kDataOffset;
using detail::kObjectAlignment;
using detail::quote;
using detail::sameName;

// A null handle skips the lookup and ends in the same fault as a dead one; callers that accept
// null must test for it first.
detail::ObjectHeader* Runtime::State::liveObject(HostObject object, const char* entry) {
  if (object != nullptr) {
    zqv::MutexLock lock(mutex);
    if (objects.count(object) != 0) return headerOf(object);
  }
  char text[160];
  std::snprintf(text, sizeof text, "%s: %p is not a live host object", entry,
                static_cast<void*>(object));
  fault(text);
  return nullptr;
}

HostObject Runtime::State::createObject(const std::shared_ptr<ClassState>& cls) {
  // The header is rounded up to the alignment, so with 8-byte pointers it takes 16 bytes and a
  // class with 24 bytes of data gets a block of 40.
  const std::size_t size = kDataOffset + cls->info.dataSize;
  // Memory from the aligned operator new must go back through the aligned operator delete, as
  // freeObject does.
  void* memory = ::operator new(size, std::align_val_t(kObjectAlignment));
  std::memset(memory, 0, size);
  auto* header = new (memory) ObjectHeader{};
  header->magic = detail::kObjectMagic;
  // This first hold belongs to whoever receives the handle.
  header->holds.store(1);
  header->state = new detail::ObjectState{cls, {}, {}, false};
  auto object = reinterpret_cast<HostObject>(memory);
  {
    zqv::MutexLock lock(mutex);
    // The object is entered as live before its constructor handler runs, since the handler may
    // pass it to entries that check it with liveObject. The mutex is free again by then, as those
    // entries lock it too.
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

void Runtime::State::unlockObject(HostObject object) {
  ObjectHeader* header = headerOf(object);
  // fetch_sub answers the count before the drop: 2 means a hold remains, 1 means this was the
  // last, and 0 or less means there was none to drop, so the count is put back.
  const std::int32_t before = header->holds.fetch_sub(1);
  if (before <= 0) {
    header->holds.fetch_add(1);
    fault("REALUnlockObject: the object has no hold left to drop");
    return;
  }
  // A destructor handler may lock and unlock its own object, taking the count from 0 to 1 and
  // back. The flag keeps that second "last" drop from starting the destruction again.
  if (before != 1 || header->state->destroying) return;
  header->state->destroying = true;
  const auto& record = *header->state->cls->info.record;
  if (record.destructor != nullptr) {
    try {
      // Object::reset is noexcept and ends up here, so an exception leaving the handler would
      // terminate the process; it becomes a fault instead.
      reinterpret_cast<void (*)(HostObject)>(record.destructor)(object);
    } catch (const std::exception& error) {
      fault("the destructor handler of " + header->state->cls->info.name +
            " threw: " + error.what());
    } catch (...) {
      fault("the destructor handler of " + header->state->cls->info.name + " threw");
    }
  }
  // The object is freed whatever its count is now; a hold taken inside the destructor handler does
  // not keep it.
  freeObject(object);
}

// The order matters: the handle stops being live first, so entries refuse it from then on;
// observers are told while the header and state still exist; only then are the state, with its
// event bindings, and the memory released.
void Runtime::State::freeObject(HostObject object) {
  ObjectHeader* header = headerOf(object);
  {
    zqv::MutexLock lock(mutex);
    objects.erase(object);
  }
  detail::notifyDestroyed(object);
  delete header->state;
  header->magic = 0;
  header->~ObjectHeader();
  ::operator delete(static_cast<void*>(object), std::align_val_t(kObjectAlignment));
  objectsDestroyed.fetch_add(1);
}

namespace detail {

void entryREALLockObject(HostObject object) {
  // Counted before the checks, so calls with null or a dead handle are included.
  gState->lockObjectCalls.fetch_add(1);
  if (object == nullptr) return;
  if (gState->liveObject(object, "REALLockObject")) gState->lockObject(object);
}

void entryREALUnlockObject(HostObject object) {
  gState->unlockObjectCalls.fetch_add(1);
  if (object == nullptr) return;
  if (gState->liveObject(object, "REALUnlockObject")) gState->unlockObject(object);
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
      // Only a property the class declares as a string can be set; a missing one and one of
      // another type give the same fault.
      if (found == properties.end() || found->type.kind != TypeInfo::Kind::String) {
        gState->fault("REALSetPropValueString: " + header->state->cls->info.name +
                      " has no string property " + quote(propertyName));
      } else {
        // The key is the lower-cased name, the form stringProperty looks up, so "Message" and
        // "MESSAGE" reach the same value.
        header->state->properties[lowerCase(found->name)] = std::move(text);
        done = 1;
      }
    }
  } catch (const std::exception& error) {
    gState->fault(std::string("REALSetPropValueString: ") + error.what());
  }
  // This stands outside the try so that the string's hold is dropped whether the property was set,
  // refused or an exception was caught. The text has been read by then.
  if (value != nullptr && gState->liveString(value, "REALSetPropValueString"))
    gState->releaseString(value);
  return done;
}

HostObject entryPluginNewInstance(const char* className) {
  try {
    if (className == nullptr) return nullptr;
    auto cls = gState->findClass(className);
    // An unknown class answers null without recording a fault.
    if (!cls) return nullptr;
    // Only the class's constructor handler runs here; constructors declared in the method table
    // are run by Runtime::newObject.
    return gState->createObject(cls);
  } catch (const std::exception& error) {
    gState->fault(std::string("PluginNewInstance: ") + error.what());
  } catch (...) {
    gState->fault("PluginNewInstance: the constructor handler threw");
  }
  return nullptr;
}

// The handle returned carries no hold of its own, so the Object must outlive its use.
HostObject requireObject(const Object& object) {
  if (!object) throw HostError("the object is nil");
  return object.get();
}

}  // namespace detail

// ---- Object ---------------------------------------------------------------------------------

Object Object::retain(HostObject object) {
  if (object == nullptr) return Object();
  // gState is null until the runtime is first made.
  if (gState == nullptr || gState->liveObject(object, "Object::retain") == nullptr)
    throw HostError("not a live host object");
  // The hold is taken here because the handle made next will drop one when it is reset.
  gState->lockObject(object);
  return Object(object);
}
// Takes over a hold the caller already has: an object fresh from createObject stays at a count of
// 1.
Object Object::adopt(HostObject object) noexcept { return Object(object); }
Object::Object(const Object& other) : object_(other.object_) {
  if (object_ != nullptr) gState->lockObject(object_);
}
Object::Object(Object&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    // The copy takes its hold before the old object loses one, so assignment works even when
    // dropping the old object would release the last other hold on the new one.
    Object copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept {
  // Without this test, moving a handle onto itself would drop its object and leave it nil.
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
  // Cleared before the hold is dropped, since the drop can run a destructor handler; code reached
  // from there finds this handle nil.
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

// ---- Making objects and reading their stored properties -------------------------------------

Object Runtime::newObject(std::string_view className, const std::vector<Value>& args) {
  auto cls = state_->requireClass(className);
  bool hasConstructors = std::any_of(cls->info.methods.begin(), cls->info.methods.end(),
                                     [](const MethodInfo& m) { return m.isConstructor; });
  std::size_t constructor = 0;
  if (hasConstructors) {
    // The constructor is picked before anything is allocated, so a failure to choose leaves no
    // object behind.
    constructor = state_->choose(*cls, cls->info.methods, cls->methods, cls->info.name, args, true,
                                 "constructor");
  } else if (!args.empty()) {
    throw HostError(cls->info.name + " declares no constructor that takes arguments");
  }
  Object object;
  {
    // The frame collects a host exception the constructor handler raises, and finish() throws it.
    // The object is already owned by the handle outside, so a throw here or from the declared
    // constructor below drops its hold.
    detail::FrameScope scope;
    object = Object::adopt(state_->createObject(cls));
    scope.finish();
  }
  if (hasConstructors) state_->callMethod(*cls, constructor, object.get(), args);
  return object;
}

std::optional<std::string> Runtime::stringProperty(const Object& object,
                                                   std::string_view name) const {
  HostObject self = detail::requireObject(object);
  const auto& properties = headerOf(self)->state->properties;
  auto found = properties.find(detail::lowerCase(name));
  // A property never set gives nullopt, while one set to a null string gives an empty string.
  if (found == properties.end()) return std::nullopt;
  if (found->second.null) return std::string();
  return detail::decodeText(found->second.bytes, found->second.encoding);
}

}  // namespace zqv::host

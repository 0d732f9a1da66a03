// Events: libffi closures whose C signature follows each event's declaration, the entry that
// hands them to plug-ins, attaching and detaching C++ handlers, and the event loop.
#include <memory>
#include <new>

#include "RuntimeState.h"

namespace zqv::host {

using detail::EventBinding;
using detail::headerOf;
using detail::ObjectState;
using detail::quote;
using detail::sameName;

namespace detail {

namespace {

// The C function behind every event closure. libffi hands over pointers to the arguments, not the
// arguments themselves; userData is the EventBinding given to ffi_prep_closure_loc in Runtime::on.
// The arguments become Values in declaration order and go to the handler in one vector.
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
      // The first C argument is the object that raises the event, so parameter i sits at args[i +
      // 1].
      void* arg = args[i + 1];
      switch (parameters[i].type.kind) {
        case TypeInfo::Kind::Integer:
          values.emplace_back(*static_cast<std::int32_t*>(arg));
          break;
        case TypeInfo::Kind::Boolean:
          // Only the low byte counts as the boolean; the upper bits are masked off. 0x00000001
          // reads as true and 0x00000100 as false.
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
          else if (state.liveFolder(
                       reinterpret_cast<HostFolderItem>(const_cast<FolderRecord*>(item)),
                       "event argument") != nullptr)
            values.emplace_back(FolderItem{item->path});
          else
            values.emplace_back();
          break;
        }
        case TypeInfo::Kind::Object: {
          HostObject object = *static_cast<HostObject*>(arg);
          // A handle that fails the live check is replaced by null, so a dead object is not
          // retained.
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
    if (Frame* frame = innermostFrame()) {
      // The first exception is kept and later ones in the same frame are dropped.
      // FrameScope::finish rethrows it once the plug-in's C frames have returned. Host calls made
      // by the handler itself have already popped their frames during unwinding, so this is the
      // frame of the call that led to the event.
      if (!frame->handlerError) frame->handlerError = std::current_exception();
    } else {
      state.fault("an event handler of " + binding->event->name +
                  " threw outside any host call; the exception is dropped");
    }
  }
}

}  // namespace

// Gives a plug-in the C function pointer to call for an event, or null when no handler is
// attached. The plug-in names the event by slot, while the bindings are keyed by the event's index
// in the class, hence the search. An unknown slot is reported as a fault; a known slot without a
// handler is not.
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

}  // namespace detail

// Attaches a handler, one for each event of an object. The first one builds a closure with the C
// signature void(object, parameters...).
void Runtime::on(const Object& object, std::string_view eventName, EventHandler handler) {
  HostObject self = detail::requireObject(object);
  if (!handler) throw HostError("an event handler must be callable");
  ObjectState& objectState = *headerOf(self)->state;
  const auto& events = objectState.cls->info.events;
  std::size_t index = 0;
  while (index < events.size() && !sameName(events[index].name, eventName)) ++index;
  if (index == events.size())
    throw HostError(objectState.cls->info.name + " has no event " + quote(eventName));
  auto& binding = objectState.events[index];
  // Replacing only the handler keeps the closure and its code address, so a function pointer the
  // plug-in has already fetched reaches the new handler.
  if (binding) {
    binding->handler = std::move(handler);
    return;
  }
  auto made = std::make_unique<EventBinding>();
  made->object = self;
  // This points into the class's own event list, so that list must not be reallocated while the
  // binding exists.
  made->event = &events[index];
  made->handler = std::move(handler);
  // The leading pointer type stands for the object argument. An event with two parameters thus has
  // three types, matching the args[i + 1] in eventThunk.
  made->types.push_back(&ffi_type_pointer);
  for (const auto& parameter : events[index].parameters)
    made->types.push_back(detail::ffiTypeOf(parameter.type.kind));
  // The cif keeps the pointer to the types array instead of copying it, so the vector must be
  // complete by now and must not grow afterwards.
  if (ffi_prep_cif(&made->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(made->types.size()),
                   &ffi_type_void, made->types.data()) != FFI_OK)
    throw HostError("libffi cannot prepare the event signature");
  made->closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &made->code));
  if (made->closure == nullptr) throw std::bad_alloc();
  // The closure stores the addresses of the cif and of the binding. Both stay put when the
  // unique_ptr is moved into the map, because only ownership changes hands.
  if (ffi_prep_closure_loc(made->closure, &made->cif, detail::eventThunk, made.get(), made->code) !=
      FFI_OK)
    throw HostError("libffi cannot make the event closure");
  binding = std::move(made);
}

void Runtime::off(const Object& object, std::string_view eventName) {
  HostObject self = detail::requireObject(object);
  ObjectState& objectState = *headerOf(self)->state;
  const auto& events = objectState.cls->info.events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (sameName(events[i].name, eventName)) {
      // Erasing an event that has no handler does nothing, so off can be repeated. A name the
      // class does not declare throws.
      objectState.events.erase(i);
      return;
    }
  }
  throw HostError(objectState.cls->info.name + " has no event " + quote(eventName));
}

bool Runtime::hasHandler(const Object& object, std::string_view eventName) const {
  HostObject self = detail::requireObject(object);
  const ObjectState& objectState = *headerOf(self)->state;
  const auto& events = objectState.cls->info.events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (sameName(events[i].name, eventName)) return objectState.events.count(i) != 0;
  }
  // An unknown event name answers false here, where on and off throw.
  return false;
}

void Runtime::runEventLoop(double seconds) {
  // The condition never holds, so the time limit bounds the wait, but exceptions from events still
  // end it through the frame.
  runEventLoopUntil([] { return false; }, seconds);
}

bool Runtime::runEventLoopUntil(const std::function<bool()>& done, double timeoutSeconds) {
  // The loop gets a frame of its own, as a host call does, so that exceptions from events that
  // fire while it runs have somewhere to be kept.
  detail::FrameScope scope;
  detail::Frame& frame = scope.frame();
  bool last = false;
  zqv::platform::runCurrentEventLoopUntil(
      [&] {
        // Tested before done, so that done is not asked again once an exception is waiting to be
        // thrown.
        if (frame.hostException || frame.handlerError) return true;
        last = done();
        return last;
      },
      timeoutSeconds);
  // Throws the kept exception, if there is one, so the return below is reached only without one.
  scope.finish();
  return last;
}

}  // namespace zqv::host

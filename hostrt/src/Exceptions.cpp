// Host exceptions: the frames of the host calls under way on each thread, the entry through
// which a plug-in raises an exception object, and the HostException that ends the call.
#include "RuntimeState.h"

namespace zqv::host {

namespace detail {

namespace {
// The innermost frame of this thread; each frame links to the one it is inside. A plain pointer,
// so that nothing of it is torn down before handlers that run at exit make their calls.
thread_local Frame* tInnermost = nullptr;
}  // namespace

FrameScope::FrameScope() {
  frame_.outer = tInnermost;
  tInnermost = &frame_;
}
FrameScope::~FrameScope() { tInnermost = frame_.outer; }

void FrameScope::finish() {
  if (frame_.handlerError) {
    auto error = frame_.handlerError;
    frame_.handlerError = nullptr;
    std::rethrow_exception(error);
  }
  if (frame_.hostException) throw HostException(std::move(frame_.hostException));
}

Frame* innermostFrame() { return tInnermost; }

void entryRuntimeRaiseException(HostObject object) {
  try {
    ObjectHeader* header = gState->liveObject(object, "RuntimeRaiseException");
    if (header == nullptr) return;
    if (!header->state->cls->info.isException()) {
      gState->fault("RuntimeRaiseException: " + header->state->cls->info.name +
                    " is not an exception class");
      return;
    }
    Frame* frame = tInnermost;
    if (frame == nullptr) {
      gState->fault("RuntimeRaiseException outside any host call");
      return;
    }
    // The first exception raised during a call is the one the call ends with.
    if (!frame->hostException) frame->hostException = Object::retain(object);
  } catch (const std::exception& error) {
    gState->fault(std::string("RuntimeRaiseException: ") + error.what());
  }
}

}  // namespace detail

HostException::HostException(Object exception) : object_(std::move(exception)) {
  auto message = property("Message");
  what_ = message ? *message : (object_ ? object_.className() : std::string("nil")) + " raised";
}

std::optional<std::string> HostException::property(std::string_view name) const {
  if (!object_) return std::nullopt;
  return Runtime::instance().stringProperty(object_, name);
}

}  // namespace zqv::host

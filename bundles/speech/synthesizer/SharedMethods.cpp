// The class-level methods of NSSpeechSynthesizerZQV: questions about the system's voices and
// speech activity, asked of the platform's NSSpeechSynthesizer class afresh at every call.
#include <cstdint>

#include "cocoa/CocoaSupport.h"
#include "cocoa/ExceptionBridge.h"
#include "cocoa/StringConversion.h"
#include "synthesizer/SynthesizerClass.h"
#include "voice/VoiceClass.h"

namespace speech {
namespace {

using zqv::rt::sel;
using zqv::rt::send;

Class PlatformClass() { return zqv::rt::lookUpClass("NSSpeechSynthesizer"); }

// Starts platform support and notes whether the platform has speech; run before the guard by
// the two methods that may make speech available.
void Prepare() {
  EnsureCocoaSupport();
  if (PlatformClass() != nil) speechAvailable = true;
}

// Runs `body(result)` inside the guard while speech is available.
template <class R, class Body>
R WhenAvailable(R neutral, Body&& body) {
  return ExceptionGuard(neutral, [&](R& result) {
    if (!speechAvailable) return;
    body(result);
  });
}

}  // namespace

std::int32_t IsAnyApplicationSpeaking() {
  return WhenAvailable(std::int32_t{0}, [](std::int32_t& result) {
    result =
        static_cast<std::int32_t>(send<BOOL>(PlatformClass(), sel("isAnyApplicationSpeaking")));
  });
}

HostString AvailableVoice(std::int32_t index) {
  return WhenAvailable(HostString{}, [&](HostString& result) {
    id voices = send<id>(PlatformClass(), sel("availableVoices"));
    if (voices == nil) return;
    // The count is asked before the index is tested, also for a negative index.
    const auto count = static_cast<std::int32_t>(send<std::uintptr_t>(voices, sel("count")));
    if (count <= index || index < 0) return;
    id voice = send<id>(voices, sel("objectAtIndex:"), static_cast<std::uintptr_t>(index));
    result = MakeStringFromNSString(voice);
  });
}

std::int32_t AvailableVoicesCount() {
  Prepare();
  return WhenAvailable(std::int32_t{0}, [](std::int32_t& result) {
    id voices = send<id>(PlatformClass(), sel("availableVoices"));
    if (voices == nil) return;
    result = static_cast<std::int32_t>(send<std::uintptr_t>(voices, sel("count")));
  });
}

HostObject AttributesForVoice(HostString voice) {
  return WhenAvailable(HostObject{}, [&](HostObject& result) {
    id identifier = MakeNSStringFromString(voice);
    id attributes = send<id>(PlatformClass(), sel("attributesForVoice:"), identifier);
    result = voice::MakeVoiceFromAttributes(attributes);
  });
}

HostString DefaultVoice() {
  Prepare();
  return WhenAvailable(HostString{}, [](HostString& result) {
    result = MakeStringFromNSString(send<id>(PlatformClass(), sel("defaultVoice")));
  });
}

}  // namespace speech

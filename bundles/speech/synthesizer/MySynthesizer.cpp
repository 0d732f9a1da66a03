#include "synthesizer/MySynthesizer.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "cocoa/CocoaSupport.h"
#include "cocoa/StringConversion.h"
#include "host/HostEntries.h"
#include "synthesizer/SynthesizerClass.h"
#include "zqv/appkit.h"

namespace speech {
namespace {

constexpr const char* kClassName = "MyNSSpeechSynthesizer";
constexpr const char* kTargetIvar = "target";

Class gClass = nil;
std::ptrdiff_t gTargetOffset = -1;

// The five delegate callbacks, in the order of the event table (which is the platform's order).
struct DelegateSelectors {
  SEL callbacks[5];
};
const DelegateSelectors& Delegates() {
  static const DelegateSelectors selectors = [] {
    DelegateSelectors s{};
    for (int event = 0; event < 5; ++event) {
      s.callbacks[event] = zqv::rt::sel(zqv::platform::kSpeechDelegateSelectors[event]);
    }
    return s;
  }();
  return selectors;
}

// The target's handler for an event, read with the event's slot at every use.
ZqvHandler HandlerFor(HostObject target, SynthesizerEvent event) {
  return host::GetEventInstance(target, gSynthesizerEvents[event].eventSlot);
}

// Host event handlers as the host calls them: the object, then one 32-bit word or string per
// declared parameter.
typedef void (*WordHandler)(HostObject, std::uint32_t);
typedef void (*WordStringHandler)(HostObject, std::uint32_t, std::uint32_t, HostString);
typedef void (*ErrorHandler)(HostObject, std::uint32_t, HostString, HostString);
typedef void (*StringHandler)(HostObject, HostString);

// Raises the callback depth and holds the target for as long as it lives, and closes both
// brackets in reverse order when it ends, also when the handler throws (the exception then goes
// on to the sender of the callback).
class DeliveryScope {
 public:
  explicit DeliveryScope(HostObject target) : target_(target) {
    EnterHostCallback();
    host::REALLockObject(target_);
  }
  ~DeliveryScope() {
    host::REALUnlockObject(target_);
    LeaveHostCallback();
  }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

 private:
  HostObject target_;
};

// The host strings made for one handler call. Each non-null one is dropped with
// REALUnlockString when the holder ends, in the order they were made.
class CallStrings {
 public:
  CallStrings() = default;
  CallStrings(const CallStrings&) = delete;
  CallStrings& operator=(const CallStrings&) = delete;
  ~CallStrings() {
    for (std::size_t i = 0; i < count_; ++i) {
      if (strings_[i] != nullptr) host::REALUnlockString(strings_[i]);
    }
  }
  HostString make(id text) {
    HostString string = MakeStringFromNSString(text);
    strings_[count_++] = string;
    return string;
  }

 private:
  std::array<HostString, 2> strings_{};
  std::size_t count_ = 0;
};

BOOL RespondsToSelector(id self, SEL cmd, SEL query) {
  const DelegateSelectors& delegates = Delegates();
  for (int event = 0; event < 5; ++event) {
    if (query != delegates.callbacks[event]) continue;
    HostObject target = TargetOf(self);
    // Before the constructor has named the owner there is nobody to deliver to.
    if (target == nullptr) return NO;
    if (HandlerFor(target, static_cast<SynthesizerEvent>(event)) == nullptr) return NO;
    break;
  }
  const BOOL answer = zqv::rt::sendSuper<BOOL>(gClass, self, cmd, query);
  return answer != 0 ? YES : NO;
}

id InitWithVoice(id self, SEL cmd, id voice) {
  return zqv::rt::sendSuper<id>(gClass, self, cmd, voice);
}

void DidFinishSpeaking(id self, SEL, id, BOOL finished) {
  HostObject target = TargetOf(self);
  if (target == nullptr) return;
  auto handler = reinterpret_cast<WordHandler>(HandlerFor(target, kEventDidFinishSpeaking));
  if (handler == nullptr) return;
  const std::uint32_t word = static_cast<std::uint8_t>(finished);
  DeliveryScope scope(target);
  handler(target, word);
}

void WillSpeakWord(id self, SEL, id, NSRange range, id string) {
  HostObject target = TargetOf(self);
  if (target == nullptr) return;
  auto handler = reinterpret_cast<WordStringHandler>(HandlerFor(target, kEventWillSpeakWord));
  if (handler == nullptr) return;
  DeliveryScope scope(target);
  // Text is made inside the brackets and dropped before they close.
  CallStrings strings;
  HostString text = strings.make(string);
  handler(target, range.location, range.length, text);
}

void WillSpeakPhoneme(id self, SEL, id, std::int16_t opcode) {
  HostObject target = TargetOf(self);
  if (target == nullptr) return;
  auto handler = reinterpret_cast<WordHandler>(HandlerFor(target, kEventWillSpeakPhoneme));
  if (handler == nullptr) return;
  const auto word = static_cast<std::uint32_t>(static_cast<std::int32_t>(opcode));
  DeliveryScope scope(target);
  handler(target, word);
}

void DidEncounterError(id self, SEL, id, std::uint32_t index, id string, id message) {
  HostObject target = TargetOf(self);
  if (target == nullptr) return;
  auto handler = reinterpret_cast<ErrorHandler>(HandlerFor(target, kEventDidEncounterError));
  if (handler == nullptr) return;
  // Message, then text, made before the brackets open and dropped in that order after they close.
  CallStrings strings;
  HostString messageString = strings.make(message);
  HostString textString = strings.make(string);
  DeliveryScope scope(target);
  handler(target, index, textString, messageString);
}

void DidEncounterSyncMessage(id self, SEL, id, id message) {
  HostObject target = TargetOf(self);
  if (target == nullptr) return;
  auto handler = reinterpret_cast<StringHandler>(HandlerFor(target, kEventDidEncounterSyncMessage));
  if (handler == nullptr) return;
  // Made before the brackets open, dropped after they close.
  CallStrings strings;
  HostString messageString = strings.make(message);
  DeliveryScope scope(target);
  handler(target, messageString);
}

template <class F>
IMP AsIMP(F f) {
  return reinterpret_cast<IMP>(f);
}

Class DefineClass() {
  Class superclass = zqv::rt::lookUpClass("NSSpeechSynthesizer");
  if (superclass == nil) return nil;
  Class cls = zqv::rt::allocateClassPair(superclass, kClassName);
  if (cls == nil) return nil;
  zqv::rt::addIvar(cls, kTargetIvar, sizeof(HostObject), alignof(HostObject),
                   "^{REALobjectStruct=}");
  using zqv::rt::sel;
  zqv::rt::addMethod(cls, sel("respondsToSelector:"), AsIMP(&RespondsToSelector), "c12@0:4:8");
  zqv::rt::addMethod(cls, sel("initWithVoice:"), AsIMP(&InitWithVoice), "@12@0:4@8");
  using namespace zqv::platform;
  zqv::rt::addMethod(cls, sel(kDidFinishSpeakingSelector), AsIMP(&DidFinishSpeaking),
                     "v16@0:4@8c12");
  zqv::rt::addMethod(cls, sel(kWillSpeakWordSelector), AsIMP(&WillSpeakWord),
                     "v24@0:4@8{_NSRange=II}12@20");
  zqv::rt::addMethod(cls, sel(kWillSpeakPhonemeSelector), AsIMP(&WillSpeakPhoneme), "v16@0:4@8s12");
  zqv::rt::addMethod(cls, sel(kDidEncounterErrorSelector), AsIMP(&DidEncounterError),
                     "v24@0:4@8I12@16@20");
  zqv::rt::addMethod(cls, sel(kDidEncounterSyncMessageSelector), AsIMP(&DidEncounterSyncMessage),
                     "v16@0:4@8@12");
  zqv::rt::registerClassPair(cls);
  gTargetOffset = zqv::rt::ivarOffset(cls, kTargetIvar);
  return cls;
}

}  // namespace

Class MySynthesizerClass() {
  if (gClass == nil) gClass = DefineClass();
  return gClass;
}

HostObject TargetOf(id synthesizer) {
  if (synthesizer == nil || gTargetOffset < 0) return nullptr;
  return zqv::rt::ivar<HostObject>(synthesizer, gTargetOffset);
}

void SetTarget(id synthesizer, HostObject target) {
  if (synthesizer == nil || gTargetOffset < 0) return;
  zqv::rt::ivar<HostObject>(synthesizer, gTargetOffset) = target;
}

}  // namespace speech

// The life of NSSpeechSynthesizerZQV objects: the class constructor and destructor and the two
// constructor methods that give an object its MyNSSpeechSynthesizer.
#include "cocoa/CocoaSupport.h"
#include "cocoa/ExceptionBridge.h"
#include "cocoa/StringConversion.h"
#include "synthesizer/MySynthesizer.h"
#include "synthesizer/SynthesizerClass.h"

namespace speech {
namespace {

// Gives up the object's synthesizer. Its `target` is cleared first, so that a callback the
// platform might still deliver to it can no longer reach the host object.
void ReleaseSynthesizer(SynthesizerData* data) {
  id synthesizer = data->synthesizer;
  if (synthesizer == nil) return;
  SetTarget(synthesizer, nullptr);
  zqv::rt::release(synthesizer);
  data->synthesizer = nil;
}

}  // namespace

void SynthesizerConstructor(HostObject) {
  EnsureCocoaSupport();
  if (zqv::rt::lookUpClass("NSSpeechSynthesizer") != nil) speechAvailable = true;
}

void SynthesizerDestructor(HostObject object) {
  ExceptionGuard([&] { ReleaseSynthesizer(DataOf(object)); });
}

void ConstructWithVoice(HostObject object, HostString voice) {
  ExceptionGuard([&] {
    SynthesizerData* data = DataOf(object);
    if (!speechAvailable) return;
    ReleaseSynthesizer(data);

    id voiceIdentifier = MakeNSStringFromString(voice);
    if (voiceIdentifier == nil) {
      voiceIdentifier = zqv::rt::send<id>(zqv::rt::lookUpClass("NSSpeechSynthesizer"),
                                          zqv::rt::sel("defaultVoice"));
    }
    id synthesizer = zqv::rt::send<id>(MySynthesizerClass(), zqv::rt::sel("alloc"));
    synthesizer = zqv::rt::send<id>(synthesizer, zqv::rt::sel("initWithVoice:"), voiceIdentifier);
    if (synthesizer == nil) return;

    // The owner is named before the synthesizer becomes its own delegate, and the synthesizer is
    // stored only once that has succeeded.
    SetTarget(synthesizer, object);
    zqv::rt::send<void>(synthesizer, zqv::rt::sel("setDelegate:"), synthesizer);
    data->synthesizer = synthesizer;
  });
}

void ConstructWithoutVoice(HostObject object) { ConstructWithVoice(object, nullptr); }

}  // namespace speech

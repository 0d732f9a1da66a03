// Neutral results until the handlers are built: every handler answers what it answers without a
// synthesizer.
#include "speech/SynthesizerClass.h"

namespace speech {
// Gives each handler a body that ignores its arguments and keeps no state, so calls may come in
// any order and a setter doesn't affect its getter: after SetVolume with 0.5, GetVolume still
// answers 0.0.
void SynthesizerConstructor(HostObject) {}
void SynthesizerDestructor(HostObject) {}
void ConstructWithoutVoice(HostObject) {}
void ConstructWithVoice(HostObject, HostString) {}
void PauseSpeakingAtBoundary(HostObject, std::int32_t) {}
void StopSpeakingAtBoundary(HostObject, std::int32_t) {}
HostString PhonemesFromText(HostObject, HostString) { return nullptr; }
void ContinueSpeaking(HostObject) {}
double GetVolume(HostObject) { return 0.0; }
void SetVolume(HostObject, double) {}
double GetRate(HostObject) { return 0.0; }
void SetRate(HostObject, double) {}
std::int32_t UsesFeedbackWindow(HostObject) { return 0; }
void SetUsesFeedbackWindow(HostObject, std::int32_t) {}
void StopSpeaking(HostObject) {}
std::int32_t IsSpeaking(HostObject) { return 0; }
HostString GetVoice(HostObject) { return nullptr; }
std::int32_t SetVoice(HostObject, HostString) { return 0; }
// The three start handlers answer 0 and begin nothing, which agrees with IsSpeaking answering 0
// right after them.
std::int32_t StartSpeakingString(HostObject, HostString) { return 0; }
std::int32_t StartSpeakingStringToURL(HostObject, HostString, HostString) { return 0; }
std::int32_t StartSpeakingStringToFile(HostObject, HostString, HostFolderItem) { return 0; }
std::int32_t IsAnyApplicationSpeaking() { return 0; }
HostString AvailableVoice(std::int32_t) { return nullptr; }
// A count of 0 agrees with AvailableVoice, which answers null for whatever index it is given, and
// with the null DefaultVoice.
std::int32_t AvailableVoicesCount() { return 0; }
HostObject AttributesForVoice(HostString) { return nullptr; }
HostString DefaultVoice() { return nullptr; }
}  // namespace speech

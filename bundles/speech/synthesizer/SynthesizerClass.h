// NSSpeechSynthesizerZQV: its class record and the handlers the record names.
#pragma once

#include <cstdint>

#include "zqv/objc.h"
#include "zqv/plugin_abi.h"

namespace speech {

// The instance data of every NSSpeechSynthesizerZQV object.
struct SynthesizerData {
  id synthesizer;  // the object's MyNSSpeechSynthesizer, or nil
};

// The class record, static and writable: the host writes dataOffset and the event slots into it.
extern ClassDefinition gSynthesizerClass;
extern EventDefinition gSynthesizerEvents[5];
// Event rows, in table order.
enum SynthesizerEvent : int {
  kEventDidFinishSpeaking = 0,
  kEventWillSpeakWord = 1,
  kEventWillSpeakPhoneme = 2,
  kEventDidEncounterError = 3,
  kEventDidEncounterSyncMessage = 4,
};

// Set once the platform's NSSpeechSynthesizer class has been found; never cleared.
extern bool speechAvailable;

SynthesizerData* DataOf(HostObject object);

// Class constructor and destructor, and the two constructor methods.
void SynthesizerConstructor(HostObject object);
void SynthesizerDestructor(HostObject object);
void ConstructWithoutVoice(HostObject object);
void ConstructWithVoice(HostObject object, HostString voice);

// Instance methods.
void PauseSpeakingAtBoundary(HostObject object, std::int32_t boundary);
void StopSpeakingAtBoundary(HostObject object, std::int32_t boundary);
HostString PhonemesFromText(HostObject object, HostString text);
void ContinueSpeaking(HostObject object);
double GetVolume(HostObject object);
void SetVolume(HostObject object, double value);
double GetRate(HostObject object);
void SetRate(HostObject object, double value);
std::int32_t UsesFeedbackWindow(HostObject object);
void SetUsesFeedbackWindow(HostObject object, std::int32_t value);
void StopSpeaking(HostObject object);
std::int32_t IsSpeaking(HostObject object);
HostString GetVoice(HostObject object);
std::int32_t SetVoice(HostObject object, HostString voice);
std::int32_t StartSpeakingString(HostObject object, HostString text);
std::int32_t StartSpeakingStringToURL(HostObject object, HostString text, HostString url);
std::int32_t StartSpeakingStringToFile(HostObject object, HostString text, HostFolderItem file);

// Class-level methods.
std::int32_t IsAnyApplicationSpeaking();
HostString AvailableVoice(std::int32_t index);
std::int32_t AvailableVoicesCount();
HostObject AttributesForVoice(HostString voice);
HostString DefaultVoice();

}  // namespace speech

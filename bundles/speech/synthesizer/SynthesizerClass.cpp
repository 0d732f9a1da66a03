// The class record of NSSpeechSynthesizerZQV and its four tables, in the order the host is told.
#include "synthesizer/SynthesizerClass.h"

#include "host/HostEntries.h"

namespace speech {
namespace {

// Handlers are stored as untyped words; the host calls each with the signature its
// declaration implies.
template <class F>
ZqvHandler H(F f) {
  return reinterpret_cast<ZqvHandler>(f);
}

// Each row names a handler, a second handler or null, the declaration the host sees and its flags.
// Only volume and rate fill both handler places, a getter followed by its setter. H erases the C++
// type, so the compiler cannot notice a handler that disagrees with its declaration:
// "setVoice(Voice as String) as boolean" needs an int32 function taking the object and one
// HostString. Rows named like the class are its constructor methods, and the three
// startSpeakingString rows differ only in their parameters.
MethodDefinition gMethods[] = {
    {H(PauseSpeakingAtBoundary), nullptr, "pauseSpeakingAtBoundary(boundary as integer)",
     kMethodFlagDefault},
    {H(StopSpeakingAtBoundary), nullptr, "stopSpeakingAtBoundary(boundary as integer)",
     kMethodFlagDefault},
    {H(PhonemesFromText), nullptr, "phonemesFromText(text as string) as string",
     kMethodFlagDefault},
    {H(ContinueSpeaking), nullptr, "continueSpeaking", kMethodFlagDefault},
    {H(GetVolume), H(SetVolume), "volume as double", kMethodFlagDefault},
    {H(GetRate), H(SetRate), "rate as double", kMethodFlagDefault},
    {H(UsesFeedbackWindow), nullptr, "usesFeedbackWindow as Boolean", kMethodFlagDefault},
    {H(SetUsesFeedbackWindow), nullptr, "setUsesFeedbackWindow(value as Boolean)",
     kMethodFlagDefault},
    {H(StopSpeaking), nullptr, "stopSpeaking", kMethodFlagDefault},
    {H(IsSpeaking), nullptr, "isSpeaking as Boolean", kMethodFlagDefault},
    {H(ConstructWithoutVoice), nullptr, "NSSpeechSynthesizerZQV", kMethodFlagDefault},
    {H(ConstructWithVoice), nullptr, "NSSpeechSynthesizerZQV(voice as string)", kMethodFlagDefault},
    {H(GetVoice), nullptr, "voice as String", kMethodFlagDefault},
    {H(SetVoice), nullptr, "setVoice(Voice as String) as boolean", kMethodFlagDefault},
    {H(StartSpeakingString), nullptr, "startSpeakingString(Text as String) as boolean",
     kMethodFlagDefault},
    {H(StartSpeakingStringToURL), nullptr,
     "startSpeakingString(Text as String, URL as string) as boolean", kMethodFlagDefault},
    {H(StartSpeakingStringToFile), nullptr,
     "startSpeakingString(Text as String, File as folderitem) as boolean", kMethodFlagDefault},
};

// These handlers receive no object, so their first C++ parameter is already the first declared
// one: availableVoice(index as integer) calls AvailableVoice(int32).
MethodDefinition gSharedMethods[] = {
    {H(IsAnyApplicationSpeaking), nullptr, "isAnyApplicationSpeaking as Boolean",
     kMethodFlagDefault},
    {H(AvailableVoice), nullptr, "availableVoice(index as integer) as String", kMethodFlagDefault},
    {H(AvailableVoicesCount), nullptr, "availableVoicesCount as integer", kMethodFlagDefault},
    {H(AttributesForVoice), nullptr, "attributesForVoice(voice as String) as NSVoiceZQV",
     kMethodFlagDefault},
    {H(DefaultVoice), nullptr, "defaultVoice as String", kMethodFlagDefault},
};

// The values stand in the declaration text and equal the platform's boundary numbers, because the
// two AtBoundary methods forward the host's integer without translating it.
ConstantDefinition gConstants[] = {
    {"NSSpeechImmediateBoundary=0", 0, 0},
    {"NSSpeechWordBoundary=1", 0, 0},
    {"NSSpeechSentenceBoundary=2", 0, 0},
};

}  // namespace

// Row order must agree with SynthesizerEvent and with the platform's delegate selector list:
// RespondsToSelector finds a selector's position there and uses the same index here, so position 2
// has to be willSpeakPhoneme in all three.
EventDefinition gSynthesizerEvents[5] = {
    {"didFinishSpeaking(finishedSpeaking as boolean)", 0},
    {"willSpeakWord(Position as integer, Length as integer, Text as String)", 0},
    {"willSpeakPhoneme(phonemeOpcode as integer)", 0},
    {"didEncounterErrorAtIndex(characterIndex as integer, text as string, message as string)", 0},
    {"didEncounterSyncMessage(message as string)", 0},
};

ClassDefinition gSynthesizerClass = {
    .version = kPluginInterfaceVersion,
    .className = "NSSpeechSynthesizerZQV",
    .dataSize = sizeof(SynthesizerData),
    .constructor = H(SynthesizerConstructor),
    .destructor = H(SynthesizerDestructor),
    .methods = gMethods,
    .methodCount = sizeof gMethods / sizeof gMethods[0],
    .events = gSynthesizerEvents,
    .eventCount = sizeof gSynthesizerEvents / sizeof gSynthesizerEvents[0],
    .constants = gConstants,
    .constantCount = sizeof gConstants / sizeof gConstants[0],
    .classFlags = kClassFlagDefault,
    .sharedMethods = gSharedMethods,
    .sharedMethodCount = sizeof gSharedMethods / sizeof gSharedMethods[0],
};

// While this is false, ConstructWithVoice creates nothing and the class-level methods answer their
// neutral values.
bool speechAvailable = false;

SynthesizerData* DataOf(HostObject object) {
  // The class record goes along because the position of the instance data is kept in it.
  return host::InstanceData<SynthesizerData>(object, gSynthesizerClass);
}

}  // namespace speech

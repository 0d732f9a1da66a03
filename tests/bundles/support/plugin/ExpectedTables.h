// The rows the speech bundle's two classes must register, in table order.
#pragma once

#include <string>
#include <vector>

namespace expected {

// Holds the declaration texts that the registration tests compare, row by row, with what the host
// read from the bundle's records. Method rows carry a setter flag beside the text, so they need a
// struct; the other tables are plain strings and are compared as whole lists. Order and letter
// case count in these comparisons, so a moved row, or "String" written for "string", fails a test.
struct Row {
  const char* declaration;
  // True only for volume and rate, the two rows that need a setter; setVoice and
  // setUsesFeedbackWindow are methods of their own, so their rows stay false.
  bool setter;
};

inline const std::vector<Row> kSynthesizerMethods = {
    {"pauseSpeakingAtBoundary(boundary as integer)", false},
    {"stopSpeakingAtBoundary(boundary as integer)", false},
    {"phonemesFromText(text as string) as string", false},
    {"continueSpeaking", false},
    {"volume as double", true},
    {"rate as double", true},
    {"usesFeedbackWindow as Boolean", false},
    {"setUsesFeedbackWindow(value as Boolean)", false},
    {"stopSpeaking", false},
    {"isSpeaking as Boolean", false},
    {"NSSpeechSynthesizerZQV", false},
    {"NSSpeechSynthesizerZQV(voice as string)", false},
    {"voice as String", false},
    {"setVoice(Voice as String) as boolean", false},
    {"startSpeakingString(Text as String) as boolean", false},
    {"startSpeakingString(Text as String, URL as string) as boolean", false},
    {"startSpeakingString(Text as String, File as folderitem) as boolean", false},
};

inline const std::vector<std::string> kSynthesizerSharedMethods = {
    "isAnyApplicationSpeaking as Boolean",
    "availableVoice(index as integer) as String",
    "availableVoicesCount as integer",
    "attributesForVoice(voice as String) as NSVoiceZQV",
    "defaultVoice as String",
};

// The registration test also expects five distinct event slots, so a row added here changes that
// number too.
inline const std::vector<std::string> kSynthesizerEvents = {
    "didFinishSpeaking(finishedSpeaking as boolean)",
    "willSpeakWord(Position as integer, Length as integer, Text as String)",
    "willSpeakPhoneme(phonemeOpcode as integer)",
    "didEncounterErrorAtIndex(characterIndex as integer, text as string, message as string)",
    "didEncounterSyncMessage(message as string)",
};

inline const std::vector<std::string> kSynthesizerConstants = {
    "NSSpeechImmediateBoundary=0",
    "NSSpeechWordBoundary=1",
    "NSSpeechSentenceBoundary=2",
};

inline const std::vector<std::string> kVoiceMethods = {
    "Name as String",
    "Identifier as String",
    "Age as Integer",
    "Gender as String",
    "DemoText as String",
    "Language as String",
    "LocaleIdentifier as String",
    "GenderNeuter as String",
    "GenderMale as String",
    "GenderFemale as String",
};

}  // namespace expected

// The platform's application object and its speech synthesizer.
//
// NSApplication: +sharedApplication answers the one application object of the process.
//
// NSSpeechSynthesizer (class name "NSSpeechSynthesizer"), with the messages:
//   class:    +isAnyApplicationSpeaking (BOOL)  +defaultVoice (NSString identifier)
//             +availableVoices (NSArray of identifiers)  +attributesForVoice: (NSDictionary or nil)
//   instance: -initWithVoice: (identifier or nil for the default; the object, or nil after
//             releasing itself when the voice is not one of +availableVoices)
//             -setDelegate: -delegate -voice -setVoice: (BOOL)
//             -startSpeakingString: (BOOL)  -startSpeakingString:toURL: (BOOL)
//             -stopSpeaking  -isSpeaking (BOOL)  -usesFeedbackWindow (BOOL)
//             -setUsesFeedbackWindow: (BOOL)  -pauseSpeakingAtBoundary: (int: 0 immediate,
//             1 word, 2 sentence)  -stopSpeakingAtBoundary: (int)  -continueSpeaking
//             -phonemesFromText: (NSString)  -volume -rate (float)  -setVolume: -setRate: (float)
//
// Delegate callbacks, sent on the event loop of the thread that started speaking, only when the
// delegate answers YES to respondsToSelector: for them:
//   speechSynthesizer:didFinishSpeaking:                      "v16@0:4@8c12"
//   speechSynthesizer:willSpeakWord:ofString:                 "v24@0:4@8{_NSRange=II}12@20"
//   speechSynthesizer:willSpeakPhoneme:                       "v16@0:4@8s12"
//   speechSynthesizer:didEncounterErrorAtIndex:ofString:message:  "v24@0:4@8I12@16@20"
//   speechSynthesizer:didEncounterSyncMessage:                "v16@0:4@8@12"
#pragma once

#include <cstdint>

#include "zqv/foundation.h"
#include "zqv/objc.h"

extern "C" {
// A range of UTF-16 units: two unsigned 32-bit words, as the platform passes it by value.
struct NSRange {
  std::uint32_t location;
  std::uint32_t length;
};

// Loads the application object for a process that is not an application; answers YES.
ZQV_PLATFORM_API BOOL NSApplicationLoad(void);

// Voice attribute keys and gender values (NSString constants).
ZQV_PLATFORM_API extern id NSVoiceName;
ZQV_PLATFORM_API extern id NSVoiceIdentifier;
ZQV_PLATFORM_API extern id NSVoiceAge;
ZQV_PLATFORM_API extern id NSVoiceGender;
ZQV_PLATFORM_API extern id NSVoiceDemoText;
ZQV_PLATFORM_API extern id NSVoiceLanguage;
// Bound weakly by callers: a platform may lack it (see zqv/testing/platform_testing.h), and it then
// holds nil.
ZQV_PLATFORM_API extern id NSVoiceLocaleIdentifier;
ZQV_PLATFORM_API extern id NSVoiceGenderNeuter;
ZQV_PLATFORM_API extern id NSVoiceGenderMale;
ZQV_PLATFORM_API extern id NSVoiceGenderFemale;
}

namespace zqv::platform {
// The selector names of the delegate callbacks above, and all five in the order of the list.
inline constexpr const char kDidFinishSpeakingSelector[] = "speechSynthesizer:didFinishSpeaking:";
inline constexpr const char kWillSpeakWordSelector[] = "speechSynthesizer:willSpeakWord:ofString:";
inline constexpr const char kWillSpeakPhonemeSelector[] = "speechSynthesizer:willSpeakPhoneme:";
inline constexpr const char kDidEncounterErrorSelector[] =
    "speechSynthesizer:didEncounterErrorAtIndex:ofString:message:";
inline constexpr const char kDidEncounterSyncMessageSelector[] =
    "speechSynthesizer:didEncounterSyncMessage:";
inline constexpr const char* kSpeechDelegateSelectors[5] = {
    kDidFinishSpeakingSelector, kWillSpeakWordSelector, kWillSpeakPhonemeSelector,
    kDidEncounterErrorSelector, kDidEncounterSyncMessageSelector};
}  // namespace zqv::platform

// Neutral results until the handlers are built.
#include "voice/VoiceClass.h"

namespace voice {
// Gives each function a fixed result that ignores its argument: null for objects and strings, zero
// for the age, and nothing done on construction or destruction.
HostObject MakeVoiceFromAttributes(id) { return nullptr; }
void VoiceConstructor(HostObject) {}
void VoiceDestructor(HostObject) {}
HostString GetName(HostObject) { return nullptr; }
HostString GetIdentifier(HostObject) { return nullptr; }
// Unlike null, this zero cannot be told apart from a real age.
std::int32_t GetAge(HostObject) { return 0; }
HostString GetGender(HostObject) { return nullptr; }
HostString GetDemoText(HostObject) { return nullptr; }
HostString GetLanguage(HostObject) { return nullptr; }
HostString GetLocaleIdentifier(HostObject) { return nullptr; }
// This and the next two return the same null as GetGender, so comparing results cannot distinguish
// genders.
HostString GetGenderNeuter(HostObject) { return nullptr; }
HostString GetGenderMale(HostObject) { return nullptr; }
HostString GetGenderFemale(HostObject) { return nullptr; }
}  // namespace voice

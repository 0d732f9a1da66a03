// NSVoiceZQV: its class record, its instance data and the handlers the record names.
#pragma once

#include <cstdint>

#include "zqv/objc.h"
#include "zqv/plugin_abi.h"

namespace voice {

// The instance data of every NSVoiceZQV object.
struct VoiceData {
  id attributes;  // the voice's attribute dictionary, retained; nil when the object holds none
};

extern ClassDefinition gVoiceClass;

VoiceData* DataOf(HostObject object);

// A new NSVoiceZQV object holding `attributes` retained, or null (nil dictionary, or the host
// could not make the object).
HostObject MakeVoiceFromAttributes(id attributes);

void VoiceConstructor(HostObject object);
void VoiceDestructor(HostObject object);
HostString GetName(HostObject object);
HostString GetIdentifier(HostObject object);
std::int32_t GetAge(HostObject object);
HostString GetGender(HostObject object);
HostString GetDemoText(HostObject object);
HostString GetLanguage(HostObject object);
HostString GetLocaleIdentifier(HostObject object);
HostString GetGenderNeuter(HostObject object);
HostString GetGenderMale(HostObject object);
HostString GetGenderFemale(HostObject object);

}  // namespace voice

// The handlers of NSVoiceZQV: read-only access to one voice's attribute dictionary.
#include <cstdint>

#include "cocoa/CocoaSupport.h"
#include "cocoa/ExceptionBridge.h"
#include "cocoa/StringConversion.h"
#include "host/HostEntries.h"
#include "voice/VoiceClass.h"
#include "zqv/appkit.h"

// Bound weakly: a platform without the locale-identifier key still loads the plug-in.
extern "C" __attribute__((weak)) id NSVoiceLocaleIdentifier;

namespace voice {
namespace {

using zqv::rt::sel;
using zqv::rt::send;

// The locale-identifier key, or nil where the platform lacks it or leaves it unset.
id LocaleIdentifierKey() {
  if (&NSVoiceLocaleIdentifier == nullptr) return nil;
  return NSVoiceLocaleIdentifier;
}

// The value under `key` as a host string, inside the guard; the empty string for an empty
// object, a missing key or an empty value.
HostString Attribute(HostObject object, id (*key)()) {
  return ExceptionGuard(HostString{}, [&](HostString& result) {
    id attributes = DataOf(object)->attributes;
    if (attributes == nil) return;
    id keyString = key();
    if (keyString == nil) return;
    result = MakeStringFromNSString(send<id>(attributes, sel("objectForKey:"), keyString));
  });
}

id NameKey() { return NSVoiceName; }
id IdentifierKey() { return NSVoiceIdentifier; }
id GenderKey() { return NSVoiceGender; }
id DemoTextKey() { return NSVoiceDemoText; }
id LanguageKey() { return NSVoiceLanguage; }

}  // namespace

HostObject MakeVoiceFromAttributes(id attributes) {
  if (attributes == nil) return nullptr;
  HostObject object = host::PluginNewInstance("NSVoiceZQV");
  if (object == nullptr) return nullptr;
  DataOf(object)->attributes = attributes;
  zqv::rt::retain(attributes);
  return object;
}

void VoiceConstructor(HostObject) { EnsureCocoaSupport(); }

void VoiceDestructor(HostObject object) {
  ExceptionGuard([&] {
    VoiceData* data = DataOf(object);
    if (data->attributes == nil) return;
    zqv::rt::release(data->attributes);
    data->attributes = nil;
  });
}

HostString GetName(HostObject object) { return Attribute(object, &NameKey); }
HostString GetIdentifier(HostObject object) { return Attribute(object, &IdentifierKey); }
HostString GetGender(HostObject object) { return Attribute(object, &GenderKey); }
HostString GetDemoText(HostObject object) { return Attribute(object, &DemoTextKey); }
HostString GetLanguage(HostObject object) { return Attribute(object, &LanguageKey); }
HostString GetLocaleIdentifier(HostObject object) {
  return Attribute(object, &LocaleIdentifierKey);
}

std::int32_t GetAge(HostObject object) {
  return ExceptionGuard(std::int32_t{0}, [&](std::int32_t& result) {
    id attributes = DataOf(object)->attributes;
    if (attributes == nil) return;
    id age = send<id>(attributes, sel("objectForKey:"), NSVoiceAge);
    if (age == nil) return;
    result = send<int>(age, sel("intValue"));
  });
}

// The platform's three gender values, the same for every object.
HostString GetGenderNeuter(HostObject) { return MakeStringFromNSString(NSVoiceGenderNeuter); }
HostString GetGenderMale(HostObject) { return MakeStringFromNSString(NSVoiceGenderMale); }
HostString GetGenderFemale(HostObject) { return MakeStringFromNSString(NSVoiceGenderFemale); }

}  // namespace voice

// The class record of NSVoiceZQV and its method table.
#include "voice/VoiceClass.h"

#include "host/HostEntries.h"

namespace voice {
namespace {

// Erases a handler's signature so that handlers of different types fit one table. The compiler
// therefore no longer checks a handler against its declaration text: a row saying "as Integer"
// needs a function returning std::int32_t.
template <class F>
ZqvHandler H(F f) {
  return reinterpret_cast<ZqvHandler>(f);
}

MethodDefinition gMethods[] = {
    {H(GetName), nullptr, "Name as String", kMethodFlagDefault},
    {H(GetIdentifier), nullptr, "Identifier as String", kMethodFlagDefault},
    {H(GetAge), nullptr, "Age as Integer", kMethodFlagDefault},
    {H(GetGender), nullptr, "Gender as String", kMethodFlagDefault},
    {H(GetDemoText), nullptr, "DemoText as String", kMethodFlagDefault},
    {H(GetLanguage), nullptr, "Language as String", kMethodFlagDefault},
    {H(GetLocaleIdentifier), nullptr, "LocaleIdentifier as String", kMethodFlagDefault},
    {H(GetGenderNeuter), nullptr, "GenderNeuter as String", kMethodFlagDefault},
    {H(GetGenderMale), nullptr, "GenderMale as String", kMethodFlagDefault},
    {H(GetGenderFemale), nullptr, "GenderFemale as String", kMethodFlagDefault},
};

}  // namespace

// The class name must stay equal to the one MakeVoiceFromAttributes passes to PluginNewInstance.
// The method count is computed from the table, so a new row needs no change here, and dataSize
// likewise follows VoiceData when fields are added.
ClassDefinition gVoiceClass = {
    .version = kPluginInterfaceVersion,
    .className = "NSVoiceZQV",
    .dataSize = sizeof(VoiceData),
    .constructor = H(VoiceConstructor),
    .destructor = H(VoiceDestructor),
    .methods = gMethods,
    .methodCount = sizeof gMethods / sizeof gMethods[0],
    .classFlags = kClassFlagDefault,
};

VoiceData* DataOf(HostObject object) { return host::InstanceData<VoiceData>(object, gVoiceClass); }

}  // namespace voice

// The speech bundle's entry: keeps the resolver, announces the interface version and registers
// NSSpeechSynthesizerZQV, then NSVoiceZQV.
#include "host/HostEntries.h"
#include "plugin/Registration.h"
#include "synthesizer/SynthesizerClass.h"
#include "voice/VoiceClass.h"

void RegisterPluginClasses() {
  RegisterClassWithHost(&speech::gSynthesizerClass);
  RegisterClassWithHost(&voice::gVoiceClass);
}

extern "C" __attribute__((visibility("default"))) void REALPluginMain(REALEntryResolver resolver) {
  host::SetResolver(resolver);
  // Looked up afresh at every entry; never cached.
  auto announce = reinterpret_cast<host::RegisterPluginVersionProc>(
      host::LookUpUncached("RegisterPluginVersion"));
  if (announce != nullptr) announce(static_cast<std::int32_t>(kPluginInterfaceVersion));
  RegisterPluginClasses();
}

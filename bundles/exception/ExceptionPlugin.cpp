// The family's exception bundle: registers the host exception class NSExceptionZQV, which the
// other plug-ins raise in host programs for platform exceptions. Its objects carry the string
// properties Message, Name and Reason, stored by the host.
#include "cocoa/CocoaSupport.h"
#include "host/HostEntries.h"
#include "plugin/Registration.h"
#include "zqv/plugin_abi.h"

namespace {

template <class F>
ZqvHandler H(F f) {
  return reinterpret_cast<ZqvHandler>(f);
}

// Every new exception object makes this bundle a started member of the family.
void ExceptionConstructor(HostObject) { EnsureCocoaSupport(); }

PropertyDefinition gProperties[] = {
    {"Message as String", nullptr, nullptr, 0},
    {"Name as String", nullptr, nullptr, 0},
    {"Reason as String", nullptr, nullptr, 0},
};

ClassDefinition gExceptionClass = {
    .version = kPluginInterfaceVersion,
    .className = "NSExceptionZQV",
    .constructor = H(ExceptionConstructor),
    .properties = gProperties,
    .propertyCount = sizeof gProperties / sizeof gProperties[0],
    .classFlags = kClassFlagDefault | kClassFlagException,
};

}  // namespace

void RegisterPluginClasses() { RegisterClassWithHost(&gExceptionClass); }

extern "C" __attribute__((visibility("default"))) void REALPluginMain(REALEntryResolver resolver) {
  host::SetResolver(resolver);
  auto announce = reinterpret_cast<host::RegisterPluginVersionProc>(
      host::LookUpUncached("RegisterPluginVersion"));
  if (announce != nullptr) announce(static_cast<std::int32_t>(kPluginInterfaceVersion));
  RegisterPluginClasses();
}

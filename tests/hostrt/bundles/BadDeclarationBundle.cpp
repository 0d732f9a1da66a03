// A test bundle with a method row the host cannot read, after a class it can.
#include "host/HostEntries.h"
#include "plugin/Registration.h"

namespace {

// Each row in both tables points at this empty handler with the same flag, so rows can fare
// differently only through their declaration text.
void Nothing(HostObject) {}

MethodDefinition gGoodMethods[] = {
    {reinterpret_cast<ZqvHandler>(Nothing), nullptr, "fine(x as integer)", kMethodFlagDefault},
};
ClassDefinition gGoodClass = {
    .version = kPluginInterfaceVersion,
    .className = "HostTestGood",
    .methods = gGoodMethods,
    .methodCount = 1,
    .classFlags = kClassFlagDefault,
};

// The first row is well formed. In the second, x has no type between "as" and the closing bracket,
// so the host reaches the unreadable row after a good one of the same class.
MethodDefinition gBadMethods[] = {
    {reinterpret_cast<ZqvHandler>(Nothing), nullptr, "fine", kMethodFlagDefault},
    {reinterpret_cast<ZqvHandler>(Nothing), nullptr, "broken(x as ) as integer",
     kMethodFlagDefault},
};
ClassDefinition gBadClass = {
    .version = kPluginInterfaceVersion,
    .className = "HostTestBad",
    .methods = gBadMethods,
    .methodCount = 2,
    .classFlags = kClassFlagDefault,
};

}  // namespace

void RegisterPluginClasses() {
  // Registered first, so this class has already been handed over when the host meets the
  // unreadable row.
  RegisterClassWithHost(&gGoodClass);
  RegisterClassWithHost(&gBadClass);
}

extern "C" __attribute__((visibility("default"))) void REALPluginMain(REALEntryResolver resolver) {
  host::SetResolver(resolver);
  RegisterPluginClasses();
}

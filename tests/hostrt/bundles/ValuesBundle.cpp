// A test bundle whose handlers exercise every value form, events, host exceptions, message
// boxes, folder items and objects through the host runtime.
#include <cstring>
#include <stdexcept>
#include <string>

#include "host/HostEntries.h"
#include "plugin/Registration.h"

namespace {

// The cast erases the handler's signature, so the compiler can't check a table row against its
// function. The declaration text beside it is the only record of the parameters and result, and
// the two must be changed together.
template <class F>
ZqvHandler H(F f) {
  return reinterpret_cast<ZqvHandler>(f);
}

// The four 32-bit fields fill 16 bytes, so the doubles follow without a hidden gap and the byte
// scan in ValuesConstructor reads named members only.
struct ValuesData {
  std::int32_t tag;
  std::int32_t sawZeroData;
  std::int32_t constructorRuns;
  std::int32_t padding;
  double scratch[4];
};

// Shared by all instances and never reset here, so a test should compare counts taken before and
// after.
std::int32_t gDestroyed = 0;

// Declared ahead because DataOf and Fire use these tables, while the definitions below need the
// handlers' addresses.
extern ClassDefinition gValuesClass;
extern EventDefinition gValuesEvents[];

ValuesData* DataOf(HostObject object) {
  return host::InstanceData<ValuesData>(object, gValuesClass);
}

// Null stays null, so Echo keeps null and empty text apart. The length is passed explicitly, so a
// zero byte inside the text doesn't end it, and the encoding is carried over separately because
// the bytes don't hold it.
HostString Copy(HostString string) {
  if (string == nullptr) return nullptr;
  HostString copy = host::REALBuildString(reinterpret_cast<const char*>(string->buffer + 1),
                                          static_cast<std::int32_t>(string->length));
  host::REALSetStringEncoding(copy, host::REALGetStringEncoding(string));
  return copy;
}

HostString Utf8(const char* text) {
  HostString string = host::REALBuildString(text, static_cast<std::int32_t>(std::strlen(text)));
  host::REALSetStringEncoding(string, 0x08000100);
  return string;
}

// Null becomes an empty string and the encoding is dropped; only the raw bytes reach the exception
// text in ThrowCpp.
std::string TextOf(HostString string) {
  if (string == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(string->buffer + 1),
                     static_cast<std::size_t>(string->length));
}

// The class constructor: sees the instance data as the host made it.
void ValuesConstructor(HostObject object) {
  // The scan has to come before the writes below, which would spoil it. Fresh zeroed data gives
  // sawZeroData 1 and constructorRuns 1; a second run on the same data would find nonzero bytes
  // and leave 0 and 2.
  ValuesData* data = DataOf(object);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  bool zero = true;
  for (std::size_t i = 0; i < sizeof(ValuesData); ++i) zero = zero && bytes[i] == 0;
  data->sawZeroData = zero ? 1 : 0;
  data->constructorRuns += 1;
}
void ValuesDestructor(HostObject) { ++gDestroyed; }

// The three constructors leave different tags, which shows which one ran: -1 here, the given
// number in the next, and for a name its length, or -2 when it is null. An empty, non-null name
// gives 0.
void ConstructPlain(HostObject object) { DataOf(object)->tag = -1; }
void ConstructWithTag(HostObject object, std::int32_t tag) { DataOf(object)->tag = tag; }
void ConstructWithName(HostObject object, HostString name) {
  DataOf(object)->tag = name == nullptr ? -2 : static_cast<std::int32_t>(name->length);
}

std::int32_t GetTag(HostObject object) { return DataOf(object)->tag; }
void SetTag(HostObject object, std::int32_t tag) { DataOf(object)->tag = tag; }
std::uint32_t SawZeroData(HostObject object) { return DataOf(object)->sawZeroData != 0; }
std::int32_t ConstructorRuns(HostObject object) { return DataOf(object)->constructorRuns; }

std::int32_t AddOne(HostObject, std::int32_t x) { return x + 1; }
// Answers the word it is given as a boolean: only its low byte should count.
std::uint32_t LowByteBoolean(HostObject, std::int32_t word) {
  // The word goes back unmasked: 256 is nonzero but has a zero low byte, so it should read as
  // false, while 257 should read as true.
  return static_cast<std::uint32_t>(word);
}
// Answers the word in which the boolean arrived.
std::int32_t BooleanWord(HostObject, std::uint32_t value) {
  return static_cast<std::int32_t>(value);
}
double Half(HostObject, double value) { return value / 2; }
// Integer and floating-point arguments alternate, and each has its own weight, so a misplaced one
// shows in the sum. With a=1, d=2.5, b=true and c=3 the result is 1 + 25 + 100 + 3000 = 3126. The
// product c * 1000 is computed in 32 bits, so c must stay within about two million either way.
double Mix(HostObject, std::int32_t a, double d, std::uint32_t b, std::int32_t c) {
  return a + d * 10 + ((b & 0xFF) ? 100 : 0) + c * 1000;
}
HostString Echo(HostObject, HostString text) { return Copy(text); }
std::int32_t EncodingOf(HostObject, HostString text) {
  return static_cast<std::int32_t>(host::REALGetStringEncoding(text));
}
std::uint32_t IsNull(HostObject, HostString text) { return text == nullptr; }
// Answers -1 for null and 0 for empty text, which tells the two apart.
std::int32_t LengthOf(HostObject, HostString text) {
  return text == nullptr ? -1 : static_cast<std::int32_t>(text->length);
}

std::uint32_t ItemExists(HostObject, HostFolderItem item) {
  FSRef ref{};
  return host::REALFSRefFromFolderItem(item, &ref, nullptr) ? 1 : 0;
}
// The leaf name the host gives with the item's folder reference, as UTF-16 host text.
HostString LeafName(HostObject, HostFolderItem item) {
  FSRef ref{};
  HFSUniStr255 name{};
  if (!host::REALFSRefFromFolderItem(item, &ref, &name)) return nullptr;
  // The name's length counts UTF-16 units, but the host string wants bytes: a two-letter name
  // passes 4.
  HostString string = host::REALBuildString(reinterpret_cast<const char*>(name.unicode),
                                            static_cast<std::int32_t>(name.length * 2));
  host::REALSetStringEncoding(string, 0x100);
  return string;
}
// The FSSpec name, as Mac Roman host text.
HostString SpecName(HostObject, HostFolderItem item) {
  FSSpec fsSpec{};
  if (!host::REALFSSpecFromFolderItem(&fsSpec, item)) return nullptr;
  // The name is a Pascal string: its first byte holds the length and the text starts at the
  // second.
  HostString string = host::REALBuildString(reinterpret_cast<const char*>(fsSpec.name + 1),
                                            static_cast<std::int32_t>(fsSpec.name[0]));
  host::REALSetStringEncoding(string, 0);
  return string;
}
HostFolderItem SameItem(HostObject, HostFolderItem item) { return item; }

// The value for null differs from the -1 and -2 that the constructors can leave, so a null
// argument isn't mistaken for either.
std::int32_t TagOf(HostObject, HostObject other) {
  return other == nullptr ? -100 : DataOf(other)->tag;
}
// The lock gives the returned object a reference of its own, apart from the one the caller already
// holds.
HostObject Self(HostObject object) {
  host::REALLockObject(object);
  return object;
}
// Takes a reference that outlasts the call. It is given back only by a matching call to Release,
// so the two must be paired.
void Keep(HostObject, HostObject other) { host::REALLockObject(other); }
void Release(HostObject, HostObject other) { host::REALUnlockObject(other); }

// Calls the object's handlers of "happened" and "done", when it has them.
void Fire(HostObject object, HostString text) {
  using Happened = void (*)(HostObject, std::int32_t, std::uint32_t, double, HostString, HostObject,
                            HostFolderItem);
  // The pointer type must match the declaration of "happened" parameter for parameter, since the
  // cast hides any difference. A null result means the object has no handler and the event is
  // skipped.
  if (auto handler =
          reinterpret_cast<Happened>(host::GetEventInstance(object, gValuesEvents[0].eventSlot))) {
    // The extra reference keeps the object alive while the handler runs, even if the handler drops
    // others.
    host::REALLockObject(object);
    // The flag word 0x200 is nonzero with a zero low byte, so a host that looks at the low byte
    // alone sees false. The folder item is null.
    handler(object, DataOf(object)->tag, 0x200, 2.5, text, object, nullptr);
    host::REALUnlockObject(object);
  }
  using Done = void (*)(HostObject);
  if (auto handler =
          reinterpret_cast<Done>(host::GetEventInstance(object, gValuesEvents[1].eventSlot)))
    handler(object);
}

void RaiseError(HostObject, HostString message) {
  // Works only once HostTestError is registered; if no instance comes back, nothing is raised.
  HostObject error = host::PluginNewInstance("HostTestError");
  if (error == nullptr) return;
  // A null message leaves the property unset, while Reason is filled in either case.
  if (message != nullptr) host::REALSetPropValueString(error, "Message", Copy(message));
  host::REALSetPropValueString(error, "Reason", Utf8("raised on purpose"));
  host::RuntimeRaiseException(error);
  host::REALUnlockObject(error);
}
// Carries on after RaiseError returns: it releases its own message string and still answers 7, so
// the host receives a result and a raised exception from one call.
std::int32_t RaiseAndAnswer(HostObject object) {
  HostString message = Utf8("answered anyway");
  RaiseError(object, message);
  host::REALUnlockString(message);
  return 7;
}
// The C++ exception leaves the handler uncaught, so dealing with it falls to whatever called the
// handler.
void ThrowCpp(HostObject, HostString message) { throw std::runtime_error(TextOf(message)); }
void Alert(HostObject, HostString text) { host::RuntimeMsgBox(Copy(text)); }

// Shared methods receive no object, so this one creates its own and writes the tag directly. A
// null instance is passed on untouched.
HostObject Make(std::int32_t tag) {
  HostObject object = host::PluginNewInstance("HostTestValues");
  if (object != nullptr) DataOf(object)->tag = tag;
  return object;
}
HostObject MakeMissing() { return host::PluginNewInstance("NoSuchClass"); }
std::int32_t DestroyedCount() { return gDestroyed; }
std::int32_t Sum(std::int32_t a, std::int32_t b) { return a + b; }

// Rows named after the class are its constructors, told apart by their parameters. Type and class
// names vary in letter case, so the host has to match them regardless of case. The tag row alone
// has a second handler, its setter.
MethodDefinition gValuesMethods[] = {
    {H(ConstructPlain), nullptr, "HostTestValues", kMethodFlagDefault},
    {H(ConstructWithTag), nullptr, "HostTestValues(tag as integer)", kMethodFlagDefault},
    {H(ConstructWithName), nullptr, "hosttestvalues(name as STRING)", kMethodFlagDefault},
    {H(GetTag), H(SetTag), "tag as integer", kMethodFlagDefault},
    {H(SawZeroData), nullptr, "sawZeroData as Boolean", kMethodFlagDefault},
    {H(ConstructorRuns), nullptr, "constructorRuns as Integer", kMethodFlagDefault},
    {H(AddOne), nullptr, "addOne(x as integer) as integer", kMethodFlagDefault},
    {H(LowByteBoolean), nullptr, "lowByteBoolean(word as integer) as boolean", kMethodFlagDefault},
    {H(BooleanWord), nullptr, "booleanWord(value as boolean) as integer", kMethodFlagDefault},
    {H(Half), nullptr, "half(value as double) as double", kMethodFlagDefault},
    {H(Mix), nullptr, "mix(a as integer, d as Double, b as boolean, c as integer) as double",
     kMethodFlagDefault},
    {H(Echo), nullptr, "echo(text as string) as string", kMethodFlagDefault},
    {H(EncodingOf), nullptr, "encodingOf(text as string) as integer", kMethodFlagDefault},
    {H(IsNull), nullptr, "isNull(text as string) as boolean", kMethodFlagDefault},
    {H(LengthOf), nullptr, "lengthOf(text as String) as Integer", kMethodFlagDefault},
    {H(ItemExists), nullptr, "itemExists(item as folderitem) as boolean", kMethodFlagDefault},
    {H(LeafName), nullptr, "leafName(item as FolderItem) as string", kMethodFlagDefault},
    {H(SpecName), nullptr, "specName(item as folderitem) as string", kMethodFlagDefault},
    {H(SameItem), nullptr, "sameItem(item as folderitem) as folderitem", kMethodFlagDefault},
    {H(TagOf), nullptr, "tagOf(other as HostTestValues) as integer", kMethodFlagDefault},
    {H(Self), nullptr, "self as hosttestvalues", kMethodFlagDefault},
    {H(Keep), nullptr, "keep(other as HostTestValues)", kMethodFlagDefault},
    {H(Release), nullptr, "release(other as HostTestValues)", kMethodFlagDefault},
    {H(Fire), nullptr, "fire(text as string)", kMethodFlagDefault},
    {H(RaiseError), nullptr, "raiseError(message as string)", kMethodFlagDefault},
    {H(RaiseAndAnswer), nullptr, "raiseAndAnswer as integer", kMethodFlagDefault},
    {H(ThrowCpp), nullptr, "throwCpp(message as string)", kMethodFlagDefault},
    {H(Alert), nullptr, "alert(text as string)", kMethodFlagDefault},
};

MethodDefinition gValuesShared[] = {
    {H(Make), nullptr, "make(tag as integer) as HostTestValues", kMethodFlagDefault},
    {H(MakeMissing), nullptr, "makeMissing as HostTestValues", kMethodFlagDefault},
    {H(DestroyedCount), nullptr, "destroyedCount as integer", kMethodFlagDefault},
    {H(Sum), nullptr, "sum(a as integer, b as integer) as integer", kMethodFlagDefault},
};

// One entry has no spaces, the other has spaces around the equals sign and a negative number, so
// both forms must parse.
ConstantDefinition gValuesConstants[] = {
    {"Answer=42", 0, 0},
    {"Negative = -7", 0, 0},
};

}  // namespace

namespace {
// Fire picks these rows by index, 0 for "happened" and 1 for "done", so their order must not
// change.
EventDefinition gValuesEvents[] = {
    {"happened(n as integer, flag as boolean, d as double, s as string, o as HostTestValues, "
     "f as folderitem)",
     0},
    {"done", 0},
};

// The counts come from the arrays themselves, so a new row is picked up without editing this
// definition. The data size must stay that of ValuesData, which DataOf uses to view the instance.
ClassDefinition gValuesClass = {
    .version = kPluginInterfaceVersion,
    .className = "HostTestValues",
    .dataSize = sizeof(ValuesData),
    .constructor = H(ValuesConstructor),
    .destructor = H(ValuesDestructor),
    .methods = gValuesMethods,
    .methodCount = sizeof gValuesMethods / sizeof gValuesMethods[0],
    .events = gValuesEvents,
    .eventCount = sizeof gValuesEvents / sizeof gValuesEvents[0],
    .constants = gValuesConstants,
    .constantCount = sizeof gValuesConstants / sizeof gValuesConstants[0],
    .classFlags = kClassFlagDefault,
    .sharedMethods = gValuesShared,
    .sharedMethodCount = sizeof gValuesShared / sizeof gValuesShared[0],
};

// RaiseError sets these by name, so renaming one here means changing the string there too.
PropertyDefinition gErrorProperties[] = {
    {"Message as String", nullptr, nullptr, 0},
    {"Reason as string", nullptr, nullptr, 0},
};

// The exception flag is added to the default ones, marking instances as something that can be
// raised. No data size is given, so it is zero.
ClassDefinition gErrorClass = {
    .version = kPluginInterfaceVersion,
    .className = "HostTestError",
    .properties = gErrorProperties,
    .propertyCount = sizeof gErrorProperties / sizeof gErrorProperties[0],
    .classFlags = kClassFlagDefault | kClassFlagException,
};
}  // namespace

void RegisterPluginClasses() {
  RegisterClassWithHost(&gValuesClass);
  RegisterClassWithHost(&gErrorClass);
}

extern "C" __attribute__((visibility("default"))) void REALPluginMain(REALEntryResolver resolver) {
  // Set before registration, so the resolver is in place for any host entry used from then on.
  host::SetResolver(resolver);
  RegisterPluginClasses();
}

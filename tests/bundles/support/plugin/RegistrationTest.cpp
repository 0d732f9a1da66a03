// Registration of the speech bundle's classes with the host: order, the method table's form for
// each host version, the conversion applied once, lookups that fail, the interface version, the
// words the host writes into the records, and the bundle's exported symbols.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>

#include "ExpectedTables.h"
#include "tests/hostrt/BundleCopy.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"

namespace {

using namespace zqv::host;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Loads the speech bundle into the host runtime and compares what the runtime noted down with the
// expected tables and with the bundle's own records. The fixture resets the test hooks around each
// case; a case then sets the host version or makes entries fail before it loads, because
// registration runs during the load. Cases about repeated registration load one path again, while
// the others take a new copy to start from untouched records. The symbol tests load nothing and
// read the bundle file with nm.
const std::string kBundle = std::string(ZQV_BUILD_DIR) + "/plugins/ZQVSpeech.so";

// A private copy of the bundle, so that each case sees a record that no earlier registration
// has converted.
std::string freshCopy() { return bundle_test::privateCopy(kBundle); }

// Answers the class names in the order of registration, repeats included. A registration with an
// error text fails the calling test but keeps its place in the list.
std::vector<std::string> registeredNames() {
  std::vector<std::string> names;
  for (const auto& registration : TestHooks::registrations()) {
    EXPECT_EQ(registration.error, "");
    names.push_back(registration.className);
  }
  return names;
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { TestHooks::reset(); }
  void TearDown() override {
    // Checked before the reset, while the state of this case is still in place.
    EXPECT_THAT(TestHooks::faults(), ::testing::IsEmpty());
    TestHooks::reset();
  }
  Runtime& runtime = Runtime::instance();
};

// Checks both classes' rows, and that the record's method table is in the expected form.
void expectTables(const Runtime& runtime, bool compact) {
  auto synthesizer = runtime.findClass("NSSpeechSynthesizerZQV");
  auto voice = runtime.findClass("NSVoiceZQV");
  // A failed ASSERT leaves only this function; the calling test carries on after it.
  ASSERT_TRUE(synthesizer);
  ASSERT_TRUE(voice);
  for (const ClassInfo* info : {&*synthesizer, &*voice}) {
    EXPECT_EQ(info->compactMethods, compact) << info->name;
    const ClassDefinition& record = *info->record;
    // The record's own pointer must name the table the host read, so a compact table has to be
    // reachable from the record and not only from the host's side.
    EXPECT_EQ(static_cast<const void*>(record.methods), info->methodTable) << info->name;
    for (std::size_t i = 0; i < record.methodCount; ++i) {
      // The pointer in the record has the type of the full row in both forms. Compact rows must be
      // read through the cast, since indexing them as full rows would apply the wrong layout.
      const char* declaration =
          compact ? reinterpret_cast<const CompactMethodDefinition*>(record.methods)[i].declaration
                  : record.methods[i].declaration;
      EXPECT_EQ(declaration, info->methods[i].declaration) << info->name << " row " << i;
      if (!compact) {
        EXPECT_EQ(record.methods[i].methodFlags, kMethodFlagDefault) << info->name << " row " << i;
      }
    }
    // The class-level table always keeps its 16-byte rows.
    for (std::size_t i = 0; i < record.sharedMethodCount; ++i) {
      EXPECT_EQ(record.sharedMethods[i].methodFlags, kMethodFlagDefault);
      EXPECT_EQ(record.sharedMethods[i].declaration, info->sharedMethods[i].declaration);
    }
  }

  // The sizes must agree before the loop uses one index for both lists.
  ASSERT_EQ(synthesizer->methods.size(), expected::kSynthesizerMethods.size());
  for (std::size_t i = 0; i < synthesizer->methods.size(); ++i) {
    EXPECT_EQ(synthesizer->methods[i].declaration, expected::kSynthesizerMethods[i].declaration);
    EXPECT_EQ(synthesizer->methods[i].hasSetter, expected::kSynthesizerMethods[i].setter);
  }
  // Copied into plain string lists so that one comparison covers count, order and text.
  std::vector<std::string> shared, events, constants, voiceMethods;
  for (const auto& row : synthesizer->sharedMethods) shared.push_back(row.declaration);
  for (const auto& row : synthesizer->events) events.push_back(row.declaration);
  for (const auto& row : synthesizer->constants) constants.push_back(row.declaration);
  for (const auto& row : voice->methods) voiceMethods.push_back(row.declaration);
  EXPECT_EQ(shared, expected::kSynthesizerSharedMethods);
  EXPECT_EQ(events, expected::kSynthesizerEvents);
  EXPECT_EQ(constants, expected::kSynthesizerConstants);
  EXPECT_EQ(voiceMethods, expected::kVoiceMethods);
  EXPECT_TRUE(voice->sharedMethods.empty());
  EXPECT_TRUE(voice->events.empty());
  EXPECT_TRUE(voice->constants.empty());
}

// The limit is 5.9 itself: 5.9 keeps the full table and 5.8999 gets the compact one. The cases fit
// the rule "version < 5.9", which is false for NaN, so NaN keeps the full table. A host without a
// version entry counts as old.
TEST_F(RegistrationTest, TheMethodTableFormFollowsTheHostVersion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const struct {
    std::optional<double> version;
    bool compact;
  } cases[] = {
      {5.9, false},      {5.8999, true},    {nan, false},       {std::nullopt, true},
      {6.0, false},      {2023.0, false},   {0.0, true},        {-1.0, true},
      {infinity, false}, {-infinity, true}, {5.9000001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? std::to_string(*c.version) : std::string("no REALGetRBVersion"));
    // Without a reset at each turn, registeredNames would also list the classes of the turns
    // before.
    TestHooks::reset();
    TestHooks::setHostVersion(c.version);
    runtime.loadPlugin(freshCopy());
    // The synthesizer is registered before the voice class, in every case.
    EXPECT_THAT(registeredNames(), ElementsAre("NSSpeechSynthesizerZQV", "NSVoiceZQV"));
    expectTables(runtime, c.compact);
    // A missing version entry is looked up again at the second registration.
    if (!c.version) {
      EXPECT_EQ(TestHooks::lookupCount("REALGetRBVersion"), 2u);
    }
  }
}

TEST_F(RegistrationTest, TheConversionIsNeverAppliedTwiceToARecord) {
  // 5.0 lies below 5.9, so the first load converts the method tables.
  TestHooks::setHostVersion(5.0);
  const std::string path = freshCopy();
  runtime.loadPlugin(path);
  auto first = runtime.findClass("NSSpeechSynthesizerZQV");
  ASSERT_TRUE(first);
  // Kept for comparison after the later loads. A second conversion would take compact rows for
  // full ones.
  const void* compactTable = first->methodTable;
  // Loading the same file again calls its REALPluginMain again, with the same records.
  runtime.loadPlugin(path);
  runtime.loadPlugin(path);
  EXPECT_THAT(registeredNames(),
              ElementsAre("NSSpeechSynthesizerZQV", "NSVoiceZQV", "NSSpeechSynthesizerZQV",
                          "NSVoiceZQV", "NSSpeechSynthesizerZQV", "NSVoiceZQV"));
  auto again = runtime.findClass("NSSpeechSynthesizerZQV");
  EXPECT_EQ(again->methodTable, compactTable);
  // The address alone would not show rows spoiled in place, so the texts are compared again too.
  expectTables(runtime, true);
  // Registered again, the classes keep their places.
  std::vector<std::string> names;
  for (const auto& info : runtime.classes()) names.push_back(info.name);
  EXPECT_THAT(names, ElementsAre("NSSpeechSynthesizerZQV", "NSVoiceZQV"));
}

TEST_F(RegistrationTest, AFailedRegisterClassLookupIsLookedUpAgainAtTheNextRegistration) {
  // The single failure falls on the synthesizer's lookup, so that class is missing. The voice
  // class makes its own lookup, the second, and gets through.
  TestHooks::failLookups("PluginRegisterClass", 1);
  runtime.loadPlugin(freshCopy());
  EXPECT_EQ(TestHooks::lookupCount("PluginRegisterClass"), 2u);
  EXPECT_THAT(registeredNames(), ElementsAre("NSVoiceZQV"));

  TestHooks::reset();
  // Now both lookups miss. The count of two shows that the first miss is not remembered as an
  // answer, and the load must end without an exception though nothing was registered.
  TestHooks::hideEntry("PluginRegisterClass");
  EXPECT_NO_THROW(runtime.loadPlugin(freshCopy()));
  EXPECT_EQ(TestHooks::lookupCount("PluginRegisterClass"), 2u);
  EXPECT_TRUE(TestHooks::registrations().empty());
}

TEST_F(RegistrationTest, TheInterfaceVersionIsAnnouncedAtEveryEntryOrSkipped) {
  const std::string path = freshCopy();
  runtime.loadPlugin(path);
  EXPECT_THAT(TestHooks::announcedVersions(), ElementsAre(9));
  runtime.loadPlugin(path);
  EXPECT_THAT(TestHooks::announcedVersions(), ElementsAre(9, 9));
  // Two loads, two lookups: unlike a cached entry, this one is looked up each time REALPluginMain
  // runs.
  EXPECT_EQ(TestHooks::lookupCount("RegisterPluginVersion"), 2u);

  TestHooks::reset();
  TestHooks::hideEntry("RegisterPluginVersion");
  runtime.loadPlugin(freshCopy());
  EXPECT_TRUE(TestHooks::announcedVersions().empty());
  // Leaving out the announcement must not stop the registrations that follow it.
  EXPECT_THAT(registeredNames(), ElementsAre("NSSpeechSynthesizerZQV", "NSVoiceZQV"));
}

TEST_F(RegistrationTest, TheHostWritesOffsetAndSlotsIntoThePluginsOwnRecords) {
  runtime.loadPlugin(freshCopy());
  auto synthesizer = runtime.findClass("NSSpeechSynthesizerZQV");
  auto voice = runtime.findClass("NSVoiceZQV");
  ASSERT_TRUE(synthesizer && voice);
  // Slots of both classes go into one set, so a slot given out twice would make it smaller than
  // the number of events.
  std::set<ZqvWord> slots;
  for (const ClassInfo* info : {&*synthesizer, &*voice}) {
    const ClassDefinition& record = *info->record;
    EXPECT_EQ(record.version, 9u);
    EXPECT_STREQ(record.className, info->name.c_str());
    EXPECT_EQ(record.classFlags, kClassFlagDefault);
    EXPECT_EQ(record.dataSize, sizeof(void*)) << "one pointer of instance data";
    EXPECT_NE(record.dataOffset, 0u);
    // Equal to the host's own figure, so the offset was written into the plug-in's record as well.
    EXPECT_EQ(record.dataOffset, info->dataOffset);
    for (std::size_t i = 0; i < record.eventCount; ++i) {
      EXPECT_NE(record.events[i].eventSlot, 0u);
      EXPECT_EQ(record.events[i].eventSlot, info->events[i].slot);
      slots.insert(record.events[i].eventSlot);
    }
  }
  EXPECT_EQ(slots.size(), 5u) << "each event has its own slot";
  // A table that a class does not have is a null pointer in its record.
  EXPECT_EQ(synthesizer->record->properties, nullptr);
  EXPECT_EQ(voice->record->events, nullptr);
  EXPECT_EQ(voice->record->sharedMethods, nullptr);
  EXPECT_EQ(voice->record->constants, nullptr);
}

// The dynamic symbols a bundle defines, as `nm -D --defined-only` lists them.
std::vector<std::string> definedSymbols(const std::string& path) {
  std::vector<std::string> symbols;
  const std::string command = "nm -D --defined-only '" + path + "'";
  // The pointer closes the pipe with pclose when the function returns, and does not call it when
  // popen gave null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  // An empty list then fails the exact match in the tests below, so a command that cannot start
  // does not pass for a bundle without exports.
  if (!pipe) return symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The name follows the last space: a line ending in " T REALPluginMain" gives
    // "REALPluginMain".
    const auto space = text.rfind(' ');
    if (space != std::string::npos) symbols.push_back(text.substr(space + 1));
  }
  return symbols;
}

TEST(BundleSymbolsTest, REALPluginMainIsTheOnlyExport) {
  EXPECT_THAT(definedSymbols(kBundle), ElementsAre("REALPluginMain"));
}

TEST(BundleSymbolsTest, REALPluginMainIsTheExceptionBundlesOnlyExport) {
  const std::string exceptionBundle = std::string(ZQV_BUILD_DIR) + "/plugins/ZQVException.so";
  // GTEST_SKIP returns from the test at once, so nm is not run on an absent file.
  if (!fs::exists(exceptionBundle)) GTEST_SKIP() << "ZQVException.so is not built yet";
  EXPECT_THAT(definedSymbols(exceptionBundle), ElementsAre("REALPluginMain"));
}

}  // namespace

// The class-level methods of NSSpeechSynthesizerZQV through the built bundle. Scenarios that
// depend on the plug-in not having looked for speech yet run in a fresh process.
#include <gtest/gtest.h>

#include "tests/bundles/speech/synthesizer/SpeechHost.h"
#include "zqv/carbon.h"

namespace {

using namespace speech_test;
using zqv::host::TestHooks;

constexpr const char* kClass = "NSSpeechSynthesizerZQV";

Value Shared(const char* name, const std::vector<Value>& args = {}) {
  return SpeechHost().callShared(kClass, name, args);
}

TEST(SharedMethodsTest, OnlyDefaultVoiceAndTheCountMakeSpeechAvailable) {
  PLUGIN_TEST_IN_FRESH_PROCESS({
    SpeechHost();
    const auto objectsBefore = TestHooks::counters().objectsCreated;
    EXPECT_TRUE(Shared("availableVoice", {0}).isNullString());
    EXPECT_FALSE(Shared("isAnyApplicationSpeaking").boolean());
    EXPECT_FALSE(Shared("attributesForVoice", {Value("en-us")}).object());
    EXPECT_EQ(TestHooks::counters().objectsCreated, objectsBefore);
    // These three did not start platform support either.
    SInt32 depth = 0;
    EXPECT_EQ(Gestalt(FourCharCode('Z', 'Q', 'V', 'm'), &depth), gestaltUndefSelectorErr);

    const int count = Shared("availableVoicesCount").integer();
    ASSERT_GT(count, 0);
    const std::string first = Shared("availableVoice", {0}).text();
    EXPECT_FALSE(first.empty());
    EXPECT_TRUE(Shared("attributesForVoice", {Value(first)}).object());
  });
}

TEST(SharedMethodsTest, ANewSynthesizerObjectIsEnoughToMakeSpeechAvailable) {
  PLUGIN_TEST_IN_FRESH_PROCESS({
    SpeechHost().newObject(kClass);
    EXPECT_FALSE(Shared("availableVoice", {0}).isNullString());
  });
}

TEST(SharedMethodsTest, IndexesOutsideTheListGiveTheEmptyStringAfterTheCountIsAsked) {
  const int count = Shared("availableVoicesCount").integer();
  ASSERT_GT(count, 0);
  std::vector<std::string> voices;
  for (int i = 0; i < count; ++i) voices.push_back(Shared("availableVoice", {i}).text());
  for (int index : {-1, count, INT32_MIN}) {
    plugin_test::Recording recording;
    EXPECT_TRUE(Shared("availableVoice", {index}).isNullString()) << index;
    EXPECT_EQ(recording.count("", "count"), 1u);
    EXPECT_EQ(recording.count("", "objectAtIndex:"), 0u);
  }
  EXPECT_EQ(Shared("availableVoice", {count - 1}).text(), voices.back());
  EXPECT_EQ(Shared("defaultVoice").text().empty(), false);
}

TEST(SharedMethodsTest, NothingIsCachedWhenEnumeratingTheVoices) {
  const int count = Shared("availableVoicesCount").integer();
  plugin_test::Recording recording;
  Shared("availableVoicesCount");
  for (int i = 0; i < count; ++i) Shared("availableVoice", {i});
  EXPECT_EQ(recording.count("NSSpeechSynthesizer", "availableVoices"),
            static_cast<std::size_t>(count) + 1);
}

TEST(SharedMethodsTest, ANilVoiceListCountsAsNoVoices) {
  Shared("availableVoicesCount");
  ReplacedMethod voices(
      zqv::rt::metaclass(PlatformSynthesizer()), "availableVoices",
      +[](id, SEL) -> id { return nil; });
  EXPECT_EQ(Shared("availableVoicesCount").integer(), 0);
  EXPECT_TRUE(Shared("availableVoice", {0}).isNullString());
}

TEST(SharedMethodsTest, AVoiceWithoutAttributesGivesNilAndMakesNoObject) {
  Shared("availableVoicesCount");
  const auto before = TestHooks::counters().objectsCreated;
  EXPECT_FALSE(Shared("attributesForVoice", {Value("org.example.no-such-voice")}).object());
  EXPECT_FALSE(Shared("attributesForVoice", {Value::nullString()}).object());
  EXPECT_EQ(TestHooks::counters().objectsCreated, before);
}

TEST(SharedMethodsTest, WithoutThePlatformClassAllAreNeutralAndPlatformSupportStarts) {
  PLUGIN_TEST_IN_FRESH_PROCESS({
    SpeechHost();
    zqv::platform::testing::hideClass("NSSpeechSynthesizer", true);
    EXPECT_TRUE(Shared("defaultVoice").isNullString());
    SInt32 depth = 0;
    EXPECT_EQ(Gestalt(FourCharCode('Z', 'Q', 'V', 'm'), &depth), noErr);
    EXPECT_EQ(Shared("availableVoicesCount").integer(), 0);
    EXPECT_TRUE(Shared("availableVoice", {0}).isNullString());
    EXPECT_FALSE(Shared("isAnyApplicationSpeaking").boolean());
    EXPECT_FALSE(Shared("attributesForVoice", {Value("en-us")}).object());
  });
}

}  // namespace

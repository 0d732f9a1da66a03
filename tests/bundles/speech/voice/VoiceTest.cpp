// NSVoiceZQV through the built bundle: objects made from real voice attributes and from
// dictionaries a test gives the platform to answer.
#include <gtest/gtest.h>

#include "tests/bundles/speech/synthesizer/SpeechHost.h"
#include "zqv/appkit.h"

namespace {

using namespace speech_test;
using zqv::host::Runtime;
using zqv::rt::sel;
using zqv::rt::send;

// Makes voice objects by asking the synthesizer class for a voice's attributes, then checks what
// their getters answer. For exact cases GivenAttributes swaps the platform's class method for one
// that returns a dictionary built by the test, and the identifier passed meanwhile has no
// influence. The fixture makes speech available before each test and supplies a pool for the
// temporary platform objects.
constexpr const char* kSynthesizer = "NSSpeechSynthesizerZQV";

Object VoiceFor(const std::string& identifier) {
  return SpeechHost().callShared(kSynthesizer, "attributesForVoice", {Value(identifier)}).object();
}

// The dictionary the replaced +attributesForVoice: answers.
id gAttributes = nil;

// The replacement cannot capture anything, so the dictionary travels through gAttributes and only
// one can be in force at a time. It is not retained here: the test has to keep it alive for as
// long as voices are asked for.
class GivenAttributes {
 public:
  explicit GivenAttributes(id attributes)
      : replaced_(
            zqv::rt::metaclass(PlatformSynthesizer()),
            "attributesForVoice:", +[](id, SEL, id) { return gAttributes; }) {
    gAttributes = attributes;
  }

 private:
  ReplacedMethod replaced_;
};

// The dictionary belongs to the pool and not to the caller, so a test that needs it for longer
// retains it. The message takes the value before the key, the reverse of the pairs given here.
id Dictionary(std::initializer_list<std::pair<id, id>> entries) {
  id dictionary = send<id>(zqv::rt::lookUpClass("NSMutableDictionary"), sel("dictionary"));
  for (auto [key, value] : entries) send<void>(dictionary, sel("setObject:forKey:"), value, key);
  return dictionary;
}

class VoiceTest : public ::testing::Test {
 protected:
  // Until speech has been looked for, attributesForVoice gives no object, so the count is asked
  // first.
  void SetUp() override { SpeechHost().callShared(kSynthesizer, "availableVoicesCount"); }
  plugin_test::Pool pool_;
};

TEST_F(VoiceTest, AnswersTheAttributesOfARealVoice) {
  auto& host = SpeechHost();
  const std::string identifier = host.callShared(kSynthesizer, "defaultVoice").text();
  Object voice = VoiceFor(identifier);
  ASSERT_TRUE(voice);
  EXPECT_EQ(voice.className(), "NSVoiceZQV");
  EXPECT_EQ(host.call(voice, "Identifier").text(), identifier);
  EXPECT_FALSE(host.call(voice, "Name").text().empty());
  EXPECT_FALSE(host.call(voice, "Language").text().empty());
  const std::string gender = host.call(voice, "Gender").text();
  EXPECT_TRUE(gender == host.call(voice, "GenderMale").text() ||
              gender == host.call(voice, "GenderFemale").text() ||
              gender == host.call(voice, "GenderNeuter").text());
}

TEST_F(VoiceTest, MissingKeysGiveEmptyStringsAndAgeZero) {
  auto& host = SpeechHost();
  // One key is present, so the empty answers below come from missing keys and not from a missing
  // dictionary.
  GivenAttributes given(Dictionary({{NSVoiceName, zqv::rt::stringWithUTF8("Only a name")}}));
  Object voice = VoiceFor("any");
  ASSERT_TRUE(voice);
  EXPECT_EQ(host.call(voice, "Name").text(), "Only a name");
  for (const char* getter : {"Identifier", "Gender", "DemoText", "Language", "LocaleIdentifier"}) {
    EXPECT_TRUE(host.call(voice, getter).isNullString()) << getter;
  }
  EXPECT_EQ(host.call(voice, "Age").integer(), 0);
}

TEST_F(VoiceTest, AnAgeIsReadAsItsIntValue) {
  auto& host = SpeechHost();
  id age = send<id>(zqv::rt::lookUpClass("NSNumber"), sel("numberWithInt:"), 35);
  GivenAttributes given(Dictionary({{NSVoiceAge, age}}));
  EXPECT_EQ(host.call(VoiceFor("any"), "Age").integer(), 35);
}

TEST_F(VoiceTest, WithoutTheLocaleKeyTheLocaleIsEmptyAndNotLookedUp) {
  auto& host = SpeechHost();
  GivenAttributes given(Dictionary({{NSVoiceLocaleIdentifier, zqv::rt::stringWithUTF8("en_US")}}));
  Object voice = VoiceFor("any");
  EXPECT_EQ(host.call(voice, "LocaleIdentifier").text(), "en_US");
  // The entry stays in the dictionary; only the key constant becomes unavailable. The same object
  // must now answer empty without asking the dictionary. The setting outlasts the test, so it is
  // put back at the end.
  zqv::platform::testing::setVoiceLocaleIdentifierAvailable(false);
  plugin_test::Recording recording;
  EXPECT_TRUE(host.call(voice, "LocaleIdentifier").isNullString());
  EXPECT_EQ(recording.count("", "objectForKey:"), 0u);
  zqv::platform::testing::setVoiceLocaleIdentifierAvailable(true);
}

TEST_F(VoiceTest, TheGenderValuesAreTheSameForEveryObject) {
  auto& host = SpeechHost();
  // Made directly and not from attributes, so it has no dictionary and its gender values can only
  // come from the platform's constants.
  Object empty = host.newObject("NSVoiceZQV");
  Object filled = VoiceFor(host.callShared(kSynthesizer, "defaultVoice").text());
  ASSERT_TRUE(filled);
  struct Row {
    const char* getter;
    id value;
  };
  for (Row row : {Row{"GenderNeuter", NSVoiceGenderNeuter}, Row{"GenderMale", NSVoiceGenderMale},
                  Row{"GenderFemale", NSVoiceGenderFemale}}) {
    EXPECT_EQ(host.call(empty, row.getter).text(), zqv::rt::toUTF8(row.value));
    EXPECT_EQ(host.call(filled, row.getter).text(), zqv::rt::toUTF8(row.value));
  }
  EXPECT_TRUE(host.call(empty, "Name").isNullString());
  EXPECT_EQ(host.call(empty, "Age").integer(), 0);
}

TEST_F(VoiceTest, DestroyingAFilledObjectReleasesItsDictionaryOnce) {
  auto& host = SpeechHost();
  // The test's own retain keeps the dictionary valid after the voice is destroyed, so that its
  // count can still be read.
  id attributes = zqv::rt::retain(Dictionary({{NSVoiceName, zqv::rt::stringWithUTF8("x")}}));
  const std::uint32_t countBefore = zqv::rt::retainCount(attributes);
  GivenAttributes given(attributes);
  Object voice = VoiceFor("any");
  ASSERT_TRUE(voice);
  EXPECT_EQ(zqv::rt::retainCount(attributes), countBefore + 1);
  plugin_test::Recording recording;
  voice.reset();
  EXPECT_EQ(recording.count("NSMutableDictionary", "release"), 1u);
  EXPECT_EQ(zqv::rt::retainCount(attributes), countBefore);

  // Without a dictionary there is nothing to release, so destroying this object must send no
  // message at all.
  Object empty = host.newObject("NSVoiceZQV");
  plugin_test::Recording emptyRecording;
  empty.reset();
  EXPECT_TRUE(emptyRecording.selectors().empty());
  zqv::rt::release(attributes);
}

}  // namespace

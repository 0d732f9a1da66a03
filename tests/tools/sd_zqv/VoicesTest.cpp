// The voice list's lines and the choice of a voice for the settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Voices.h"

namespace {

using namespace sdzqv;

VoiceTable sampleVoices() {
  const std::string p = "org.zqv.speech.voice.";
  const std::string m = "VoiceGenderMale", f = kGenderFemale;
  return VoiceTable(
      {
          {p + "de", "German", "de", m},
          {p + "de.female", "German Female", "de", f},
          {p + "en", "English (Great Britain)", "en-GB", m},
          {p + "en.female", "English (Great Britain) Female", "en-GB", f},
          {p + "en-us", "English (America)", "en-US", m},
          {p + "en-us.female", "English (America) Female", "en-US", f},
          {p + "fr-be", "French (Belgium)", "fr-BE", m},
          {p + "fr-be.female", "French (Belgium) Female", "fr-BE", f},
      },
      p + "en-us");
}

TEST(Voices, ListLines) {
  const VoiceTable voices = sampleVoices();
  const auto all = voices.listLines();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[4], "200-English (America)\ten-US\tnone");
  EXPECT_EQ(all[5], "200-English (America) Female\ten-US\tfemale");
  EXPECT_EQ(voices.listLines("en").size(), 4u);
  EXPECT_EQ(voices.listLines("en-us").size(), 2u);
  EXPECT_EQ(voices.listLines("en_US", "female"),
            std::vector<std::string>{"200-English (America) Female\ten-US\tfemale"});
  EXPECT_TRUE(voices.listLines("xx").empty());
}

TEST(Voices, Choice) {
  struct Case {
    const char* synthesisVoice;
    const char* language;
    const char* voiceType;
    const char* chosen;  // short name
  };
  const Case cases[] = {
      {"", "", "male1", "en-us"},            // the default voice
      {"", "", "female1", "en-us.female"},   // its female variant
      {"", "en-US", "male1", "en-us"},       // the exact tag
      {"", "en-us", "female2", "en-us+f2"},  // the engine's variants of the voice
      {"", "en-us", "male3", "en-us+m3"},
      {"", "de", "child_male", "de"},
      {"", "en-GB", "male1", "en"},                      // a tag that is not a family's name
      {"", "en", "female1", "en.female"},                // the family named like the language
      {"", "fr", "male1", "fr-be"},                      // the first of that language
      {"", "fr-CA", "child_female", "fr-be.female"},     // no such region: the language
      {"", "xx", "male1", "en-us"},                      // unknown: the default
      {"german female", "en-US", "male1", "de.female"},  // a name wins, in any case
      {"de", "en-US", "female1", "de"},                  // so does a short name
      {"no such voice", "de", "male1", "de"},            // an unknown name: the language
  };
  const VoiceTable voices = sampleVoices();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.synthesisVoice) + " / " + c.language + " / " + c.voiceType);
    SpeechParameters p;
    p.synthesisVoice = c.synthesisVoice;
    p.language = c.language;
    p.voiceType = c.voiceType;
    EXPECT_EQ(voices.choose(p), std::string("org.zqv.speech.voice.") + c.chosen);
  }
  EXPECT_EQ(VoiceTable().choose(SpeechParameters()), std::nullopt);
}

}  // namespace

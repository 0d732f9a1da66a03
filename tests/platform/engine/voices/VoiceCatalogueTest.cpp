// The voice catalogue made from an engine's voice list, and the choice of the default voice.
#include <gtest/gtest.h>

#include "engine/voices/VoiceCatalogue.h"

namespace zqv::engine {
namespace {

std::vector<EngineVoice> engineVoices() {
  return {{"gmw/en-US", "English_(America)", {"en-us", "en"}, 1},
          {"gmw/en", "English (Great Britain)", {"en-gb", "en"}, 1},
          {"gmw/de", "German", {"de"}, 1},
          {"roa/pt-BR", "Portuguese (Brazil)", {"pt-br", "pt"}, 2},
          {"mb/mb-en1", "en-mbrola", {"en"}, 1},
          {"xyz/de", "Another German", {"de"}, 1},
          {"gmw/en-GB-x-rp", "English (Received Pronunciation) ", {"en-gb-x-rp"}, 1}};
}

TEST(VoiceCatalogue, EachVoiceAndItsOtherGenderLeavingOutMbrola) {
  VoiceCatalogue c = buildCatalogue(engineVoices());
  std::vector<std::string> ids;
  for (const CatalogueVoice& v : c.voices) ids.push_back(v.identifier);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "org.zqv.speech.voice.en-us", "org.zqv.speech.voice.en-us.female",
                     "org.zqv.speech.voice.en", "org.zqv.speech.voice.en.female",
                     "org.zqv.speech.voice.de", "org.zqv.speech.voice.de.female",
                     "org.zqv.speech.voice.pt-br", "org.zqv.speech.voice.pt-br.male",
                     "org.zqv.speech.voice.xyz.de", "org.zqv.speech.voice.xyz.de.female",
                     "org.zqv.speech.voice.en-gb-x-rp", "org.zqv.speech.voice.en-gb-x-rp.female"}));
  const CatalogueVoice* us = c.find("org.zqv.speech.voice.en-us.female");
  ASSERT_NE(us, nullptr);
  EXPECT_EQ(us->name, "English (America) Female");
  EXPECT_EQ(us->gender, "female");
  EXPECT_EQ(us->language, "en-US");
  EXPECT_EQ(us->locale, "en_US");
  EXPECT_EQ(us->choice, (VoiceChoice{"gmw/en-US", "f3"}));
  const CatalogueVoice* br = c.find("org.zqv.speech.voice.pt-br");
  ASSERT_NE(br, nullptr);
  EXPECT_EQ(br->gender, "female");
  EXPECT_EQ(c.find("org.zqv.speech.voice.pt-br.male")->choice.variant, "m3");
  const CatalogueVoice* rp = c.find("org.zqv.speech.voice.en-gb-x-rp");
  EXPECT_EQ(rp->name, "English (Received Pronunciation)");
  EXPECT_EQ(rp->language, "en-GB-x-rp");
  EXPECT_EQ(rp->locale, "en_GB");
  EXPECT_EQ(c.find("org.zqv.speech.voice.ORG"), nullptr);
}

TEST(VoiceCatalogue, DemoTextsOnlyInTheVoicesOwnLanguage) {
  EXPECT_EQ(demoTextFor("de"), "Hallo, so klingt meine Stimme.");
  EXPECT_EQ(demoTextFor("pt-BR"), "Olá, esta é a minha voz.");
  EXPECT_EQ(demoTextFor("cmn-Latn-pinyin"), demoTextFor("cmn"));
  EXPECT_EQ(demoTextFor("kl"), "");
  EXPECT_EQ(demoTextFor(""), "");
}

struct DefaultCase {
  const char* setting;
  const char* locale;
  const char* expected;
};

class DefaultVoiceTest : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultVoiceTest, SettingThenLocaleThenUsEnglish) {
  VoiceCatalogue c = buildCatalogue(engineVoices());
  EXPECT_EQ(chooseDefaultVoice(c, GetParam().setting, GetParam().locale), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultVoiceTest,
    ::testing::Values(DefaultCase{"org.zqv.speech.voice.de.female", "en_GB.UTF-8",
                                  "org.zqv.speech.voice.de.female"},
                      DefaultCase{"org.zqv.speech.voice.klingon", "en_GB.UTF-8",
                                  "org.zqv.speech.voice.en"},
                      DefaultCase{nullptr, "de_AT.UTF-8@euro", "org.zqv.speech.voice.de"},
                      DefaultCase{nullptr, "pt_BR", "org.zqv.speech.voice.pt-br"},
                      DefaultCase{nullptr, "pt_PT.UTF-8", "org.zqv.speech.voice.pt-br"},
                      DefaultCase{nullptr, "C", "org.zqv.speech.voice.en-us"},
                      DefaultCase{nullptr, "POSIX", "org.zqv.speech.voice.en-us"},
                      DefaultCase{nullptr, "ja_JP.UTF-8", "org.zqv.speech.voice.en-us"},
                      DefaultCase{nullptr, nullptr, "org.zqv.speech.voice.en-us"}));

TEST(VoiceCatalogue, EmptyCatalogueHasNoDefault) {
  EXPECT_EQ(chooseDefaultVoice(VoiceCatalogue{}, nullptr, "en_US"), "");
}

}  // namespace
}  // namespace zqv::engine

// The voice catalogue made from an engine's voice list, and the choice of the default voice.
#include <gtest/gtest.h>

#include <set>

#include "engine/voices/VoiceCatalogue.h"

namespace zqv::engine {
namespace {

// Checks how a raw engine voice list becomes the voices offered to users, and how a name, a
// setting or a locale picks one of them. The sample list below passes through buildCatalogue, and
// the tests read the result by exact identifier with find, by looser names with resolve, and
// through chooseDefaultVoice. Each test builds its own catalogue, so no state passes between them
// and their order does not matter. The expected values depend on this list and its order, so an
// entry added or moved here changes the expectations further down. Demo texts are looked up by
// language tag alone, without a catalogue.
std::vector<EngineVoice> engineVoices() {
  // An entry gives the identifier, name, language tags, gender and priorities, with priorities
  // matched to languages by position. Gender 1 comes out as male, 2 as female, and 0 says nothing
  // about it. Entries under "!v/" are variants that modify another voice, not voices of their own.
  return {
      {"gmw/en-US", "English_(America)", {"en-us", "en"}, 1, {2, 3}},
      {"gmw/en", "English (Great Britain)", {"en-gb", "en"}, 1, {2, 2}},
      {"gmw/de", "German", {"de"}, 1, {5}},
      {"roa/pt-BR", "Portuguese (Brazil)", {"pt-br", "pt"}, 2, {5, 5}},
      {"mb/mb-en1", "en-mbrola", {"en"}, 1, {5}},
      {"xyz/de", "Another German", {"de"}, 1, {5}},
      {"gmw/en-GB-x-rp", "English (Received Pronunciation) ", {"en-gb-x-rp", "en-gb"}, 1, {5, 4}},
      {"gmw/en-US-nyc", "English (America, New York City)", {"en-us-nyc"}, 1, {5}},
      {"iro/chr", "Cherokee ", {"chr-US-Qaaa-x-west"}, 1, {5}},
      {"sit/yue", "Chinese (Cantonese)", {"yue", "zh-yue"}, 1, {5, 5}},
      {"sit/yue-Latn-jyutping",
       "Chinese (Cantonese, latin as Jyutping)",
       {"yue", "zh-yue"},
       1,
       {5, 5}},
      {"sit/cmn-Latn-pinyin", "Chinese (Mandarin, latin as Pinyin)", {"cmn-latn-pinyin"}, 1, {5}},
      {"gmw/en-GB-scotland", "English (Scotland)", {"en-gb-scotland", "en"}, 1, {5, 4}},
      {"zzz/dup", "German", {"de-ch"}, 1, {5}},
      {"!v/f2", "Female 2", {"variant"}, 2, {5}},
      {"!v/klatt", "Klatt", {"variant"}, 0, {5}},
      {"!v/Mr serious", "Mr serious", {"variant"}, 1, {5}}};
}

// Of the 17 entries, the three variants and the mbrola voice drop out. The 13 left give two voices
// each, so 26 identifiers are expected.
TEST(VoiceCatalogue, EachVoiceAndItsOtherGenderLeavingOutMbrola) {
  VoiceCatalogue c = buildCatalogue(engineVoices());
  std::vector<std::string> ids;
  for (const CatalogueVoice& v : c.voices) ids.push_back(v.identifier);
  // The order is the engine's, with each voice directly followed by its other gender. An
  // identifier is the lower-cased part after the slash. When that part is already taken, the
  // folder is kept too: gmw/de becomes "de", so xyz/de becomes "xyz.de".
  EXPECT_EQ(ids, (std::vector<std::string>{"org.zqv.speech.voice.en-us",
                                           "org.zqv.speech.voice.en-us.female",
                                           "org.zqv.speech.voice.en",
                                           "org.zqv.speech.voice.en.female",
                                           "org.zqv.speech.voice.de",
                                           "org.zqv.speech.voice.de.female",
                                           "org.zqv.speech.voice.pt-br",
                                           "org.zqv.speech.voice.pt-br.male",
                                           "org.zqv.speech.voice.xyz.de",
                                           "org.zqv.speech.voice.xyz.de.female",
                                           "org.zqv.speech.voice.en-gb-x-rp",
                                           "org.zqv.speech.voice.en-gb-x-rp.female",
                                           "org.zqv.speech.voice.en-us-nyc",
                                           "org.zqv.speech.voice.en-us-nyc.female",
                                           "org.zqv.speech.voice.chr",
                                           "org.zqv.speech.voice.chr.female",
                                           "org.zqv.speech.voice.yue",
                                           "org.zqv.speech.voice.yue.female",
                                           "org.zqv.speech.voice.yue-latn-jyutping",
                                           "org.zqv.speech.voice.yue-latn-jyutping.female",
                                           "org.zqv.speech.voice.cmn-latn-pinyin",
                                           "org.zqv.speech.voice.cmn-latn-pinyin.female",
                                           "org.zqv.speech.voice.en-gb-scotland",
                                           "org.zqv.speech.voice.en-gb-scotland.female",
                                           "org.zqv.speech.voice.dup",
                                           "org.zqv.speech.voice.dup.female"}));
  const CatalogueVoice* us = c.find("org.zqv.speech.voice.en-us.female");
  ASSERT_NE(us, nullptr);
  // The engine's "English_(America)" has its underscore turned into a space before the gender is
  // appended.
  EXPECT_EQ(us->name, "English (America) Female");
  EXPECT_EQ(us->gender, "female");
  EXPECT_EQ(us->language, "en-US");
  EXPECT_EQ(us->locale, "en_US");
  // The other gender is not a separate engine voice but the same one with a variant: f3 for a male
  // voice, m3 for a female one such as pt-BR.
  EXPECT_EQ(us->choice, (VoiceChoice{"gmw/en-US", "f3"}));
  const CatalogueVoice* br = c.find("org.zqv.speech.voice.pt-br");
  ASSERT_NE(br, nullptr);
  EXPECT_EQ(br->gender, "female");
  EXPECT_EQ(c.find("org.zqv.speech.voice.pt-br.male")->choice.variant, "m3");
  const CatalogueVoice* rp = c.find("org.zqv.speech.voice.en-gb-x-rp");
  // The engine's name ends in a space, which must not reach the user.
  EXPECT_EQ(rp->name, "English (Received Pronunciation)");
  EXPECT_EQ(rp->language, "en-GB-x-rp");
  EXPECT_EQ(rp->locale, "en_GB");
  // An identifier that is not in the catalogue gives a null pointer, even when it has the right
  // prefix.
  EXPECT_EQ(c.find("org.zqv.speech.voice.ORG"), nullptr);
}

// Language tags keep espeak-ng's scripts, regions and variants, put where BCP 47 has them; the
// locale identifier is the tag's language, script and region; names never repeat.
TEST(VoiceCatalogue, WellFormedTagsLocalesAndUniqueNames) {
  VoiceCatalogue c = buildCatalogue(engineVoices());
  struct Case {
    const char* identifier;
    const char* tag;
    const char* locale;
  } cases[] = {{"en-us", "en-US", "en_US"},
               {"en-us-nyc", "en-US-x-nyc", "en_US"},
               {"chr", "chr-Qaaa-US-x-west", "chr_Qaaa_US"},
               {"yue", "yue", "yue"},
               {"yue-latn-jyutping", "yue-Latn-jyutping", "yue_Latn"},
               {"cmn-latn-pinyin", "cmn-Latn-pinyin", "cmn_Latn"},
               {"en-gb-scotland", "en-GB-scotland", "en_GB"},
               {"en-gb-x-rp", "en-GB-x-rp", "en_GB"},
               {"dup", "de-CH", "de_CH"}};
  for (const Case& k : cases) {
    const CatalogueVoice* v = c.find(std::string(kVoicePrefix) + k.identifier);
    ASSERT_NE(v, nullptr) << k.identifier;
    // The engine's "chr-US-Qaaa-x-west" has its region before its script, so the two swap places
    // to give "chr-Qaaa-US-x-west". A BCP 47 variant that starts with a letter needs five to eight
    // characters: "scotland" can stay as it is, while "nyc" is too short and goes behind "x-".
    EXPECT_EQ(v->language, k.tag) << k.identifier;
    EXPECT_EQ(v->locale, k.locale) << k.identifier;
  }
  std::set<std::string> names;
  for (const CatalogueVoice& v : c.voices) {
    std::string name = v.name;
    // Names are compared without regard to case, because resolve also ignores it. The cast matters
    // for UTF-8 names: std::tolower is undefined for negative values other than EOF, and char may
    // be signed.
    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(names.insert(name).second) << v.name;
  }
  // Both gmw/de and zzz/dup are called "German". The first keeps the plain name and the later one
  // gets its engine identifier in brackets.
  EXPECT_EQ(c.find("org.zqv.speech.voice.dup")->name, "German (zzz/dup)");
  EXPECT_EQ(c.find("org.zqv.speech.voice.chr")->name, "Cherokee");
}

// Every name an espeak-ng user gives a voice, and what it names (empty: no voice).
TEST(VoiceCatalogue, ResolvesEveryNameOfAVoice) {
  VoiceCatalogue c = buildCatalogue(engineVoices());
  struct Case {
    const char* name;
    // The full identifier expected back, however the voice was asked for. A variant appears in the
    // engine's own spelling, so "en+mr SERIOUS" ends in "+Mr serious".
    const char* identifier;
    const char* engineVoice;
    // A variant after the plus replaces the one that the gender brought: "en-us.female" has f3,
    // but "en-us.female+klatt" has klatt alone, while its identifier still says female.
    const char* variant;
  } cases[] = {
      {"org.zqv.speech.voice.en-us", "org.zqv.speech.voice.en-us", "gmw/en-US", ""},
      {"ORG.ZQV.SPEECH.VOICE.EN-US.FEMALE", "org.zqv.speech.voice.en-us.female", "gmw/en-US", "f3"},
      {"en-us.female", "org.zqv.speech.voice.en-us.female", "gmw/en-US", "f3"},
      {"en", "org.zqv.speech.voice.en", "gmw/en", ""},
      {"gmw/en-US", "org.zqv.speech.voice.en-us", "gmw/en-US", ""},
      {"en-GB-x-rp", "org.zqv.speech.voice.en-gb-x-rp", "gmw/en-GB-x-rp", ""},
      {"english (great britain)", "org.zqv.speech.voice.en", "gmw/en", ""},
      {"English (America) Female", "org.zqv.speech.voice.en-us.female", "gmw/en-US", "f3"},
      {"en-GB", "org.zqv.speech.voice.en", "gmw/en", ""},
      {"en_GB", "org.zqv.speech.voice.en", "gmw/en", ""},
      {"en-gb", "org.zqv.speech.voice.en", "gmw/en", ""},
      {"en-uk", "org.zqv.speech.voice.en", "gmw/en", ""},
      {"en-US-x-nyc", "org.zqv.speech.voice.en-us-nyc", "gmw/en-US-nyc", ""},
      {"pt", "org.zqv.speech.voice.pt-br", "roa/pt-BR", ""},
      {"pt-PT", "org.zqv.speech.voice.pt-br", "roa/pt-BR", ""},
      {"zh-yue", "org.zqv.speech.voice.yue", "sit/yue", ""},
      {"en-us+f2", "org.zqv.speech.voice.en-us+f2", "gmw/en-US", "f2"},
      {"EN-US+F2", "org.zqv.speech.voice.en-us+f2", "gmw/en-US", "f2"},
      {"en+klatt", "org.zqv.speech.voice.en+klatt", "gmw/en", "klatt"},
      {"en+mr SERIOUS", "org.zqv.speech.voice.en+Mr serious", "gmw/en", "Mr serious"},
      {"org.zqv.speech.voice.en-us+f2", "org.zqv.speech.voice.en-us+f2", "gmw/en-US", "f2"},
      {"en-us.female+klatt", "org.zqv.speech.voice.en-us.female+klatt", "gmw/en-US", "klatt"},
      {"gmw/en-US+f2", "org.zqv.speech.voice.en-us+f2", "gmw/en-US", "f2"},
      {"en+nope", "", "", ""},
      {"en+", "", "", ""},
      {"+f2", "", "", ""},
      {"mb-en1", "", "", ""},
      {"mb/mb-en1", "", "", ""},
      {"klingon", "", "", ""},
      {"", "", "", ""},
      {"f2", "", "", ""},
  };
  for (const Case& k : cases) {
    // The answer is a voice by value, since a combination such as "en-us+f2" is not among the
    // voices listed in the catalogue.
    std::optional<CatalogueVoice> v = c.resolve(k.name);
    if (*k.identifier == 0) {
      // The message reads v only when the expectation fails, which is exactly when v holds a
      // voice.
      EXPECT_FALSE(v.has_value()) << k.name << " → " << v->identifier;
      continue;
    }
    // This has to be an ASSERT, which leaves the test, because the lines below dereference v.
    ASSERT_TRUE(v.has_value()) << k.name;
    EXPECT_EQ(v->identifier, k.identifier) << k.name;
    EXPECT_EQ(v->choice, (VoiceChoice{k.engineVoice, k.variant})) << k.name;
    // The identifier answered names the same voice again.
    EXPECT_EQ(c.resolve(v->identifier)->choice, v->choice) << k.name;
  }
  std::optional<CatalogueVoice> f2 = c.resolve("en+f2");
  // The variant's gender wins over the voice's: gmw/en is 1 and f2 is 2, so the result is female.
  // The language still comes from the voice.
  EXPECT_EQ(f2->gender, "female");
  EXPECT_EQ(f2->name, "English (Great Britain) (f2)");
  EXPECT_EQ(f2->language, "en-GB");
  // Klatt has gender 0, so the female of "en-us.female" stays.
  EXPECT_EQ(c.resolve("en-us.female+klatt")->gender, "female") << "klatt says no gender";
}

TEST(VoiceCatalogue, DemoTextsOnlyInTheVoicesOwnLanguage) {
  EXPECT_EQ(demoTextFor("de"), "Hallo, so klingt meine Stimme.");
  EXPECT_EQ(demoTextFor("pt-BR"), "Olá, esta é a minha voz.");
  // A tag with script and variant falls back to the text of its bare language.
  EXPECT_EQ(demoTextFor("cmn-Latn-pinyin"), demoTextFor("cmn"));
  // A language without a text gives an empty string, not a sentence in some other language.
  EXPECT_EQ(demoTextFor("kl"), "");
  EXPECT_EQ(demoTextFor(""), "");
}

struct DefaultCase {
  // Null stands for no setting at all, as a null locale does below.
  const char* setting;
  const char* locale;
  const char* expected;
};

class DefaultVoiceTest : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultVoiceTest, SettingThenLocaleThenUsEnglish) {
  VoiceCatalogue c = buildCatalogue(engineVoices());
  // A setting that names a voice wins over the locale: "en-uk" gives English under de_DE. One that
  // names none is passed over, so "klingon" under en_GB gives the British voice.
  EXPECT_EQ(chooseDefaultVoice(c, GetParam().setting, GetParam().locale), GetParam().expected);
}

// Encoding and modifier do not count in a locale, and a region without a voice falls back to its
// language: "de_AT.UTF-8@euro" gives "de". C, POSIX, a language without a voice and a null locale
// all end at en-us.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultVoiceTest,
    ::testing::Values(DefaultCase{"org.zqv.speech.voice.de.female", "en_GB.UTF-8",
                                  "org.zqv.speech.voice.de.female"},
                      DefaultCase{"org.zqv.speech.voice.klingon", "en_GB.UTF-8",
                                  "org.zqv.speech.voice.en"},
                      DefaultCase{"en-uk", "de_DE", "org.zqv.speech.voice.en"},
                      DefaultCase{"en-us+f2", "de_DE", "org.zqv.speech.voice.en-us+f2"},
                      DefaultCase{nullptr, "de_AT.UTF-8@euro", "org.zqv.speech.voice.de"},
                      DefaultCase{nullptr, "pt_BR", "org.zqv.speech.voice.pt-br"},
                      DefaultCase{nullptr, "pt_PT.UTF-8", "org.zqv.speech.voice.pt-br"},
                      DefaultCase{nullptr, "C", "org.zqv.speech.voice.en-us"},
                      DefaultCase{nullptr, "POSIX", "org.zqv.speech.voice.en-us"},
                      DefaultCase{nullptr, "ja_JP.UTF-8", "org.zqv.speech.voice.en-us"},
                      DefaultCase{nullptr, nullptr, "org.zqv.speech.voice.en-us"}));

TEST(VoiceCatalogue, EmptyCatalogueHasNoDefault) {
  // The US English fallback must itself be in the catalogue, so with no voices the answer is empty
  // even for en_US.
  EXPECT_EQ(chooseDefaultVoice(VoiceCatalogue{}, nullptr, "en_US"), "");
}

}  // namespace
}  // namespace zqv::engine

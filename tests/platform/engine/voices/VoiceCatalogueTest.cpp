// The voice catalogue made from an engine's voice list, and the choice of the default voice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "engine/voices/VoiceCatalogue.h"
#include "tests/support/CacheFiles.h"

namespace zqv::engine {
namespace {

// One row for each situation the catalogue has to handle; the tests below spell out what comes of
// these rows, so a change here changes their expected lists. Each row pairs its language tags with
// as many numbers, one per tag. The rows tagged "variant" and the "mb/" row become no voices of
// their own, which leaves 13 of the 17 rows. Some oddities are deliberate: the underscore in
// "English_(America)", the trailing spaces, two voices for "de", and two voices called "German".
std::vector<EngineVoice> engineVoices() {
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

// The 13 remaining rows each give two entries, the voice itself and then its counterpart of the
// other gender, so 26 identifiers in the engine's order. A row with gender 1 gets a ".female"
// counterpart and pt-BR, with 2, gets ".male". Identifiers are lower case. The second voice for
// "de" cannot be "de" again, so "xyz/de" keeps its folder and becomes "xyz.de".
TEST(VoiceCatalogue, EachVoiceAndItsOtherGenderLeavingOutMbrola) {
  VoiceCatalogue c = buildCatalogue(engineVoices());
  std::vector<std::string> ids;
  for (const CatalogueVoice& v : c.voices) ids.push_back(v.identifier);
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
  // The counterpart is no engine voice of its own: it is the same "gmw/en-US" spoken with variant
  // "f3". Its name is the cleaned name, with the underscore turned into a space, plus "Female".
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
  // A female voice gets its male counterpart the same way, with variant "m3".
  EXPECT_EQ(c.find("org.zqv.speech.voice.pt-br.male")->choice.variant, "m3");
  // The trailing space of the engine's name is gone, and the private part "x-rp" stays in the
  // language tag but not in the locale.
  const CatalogueVoice* rp = c.find("org.zqv.speech.voice.en-gb-x-rp");
  EXPECT_EQ(rp->name, "English (Received Pronunciation)");
  EXPECT_EQ(rp->language, "en-GB-x-rp");
  EXPECT_EQ(rp->locale, "en_GB");
  EXPECT_EQ(c.find("org.zqv.speech.voice.ORG"), nullptr);
}

// Language tags keep espeak-ng's scripts, regions and variants, put where BCP 47 has them; the
// locale identifier is the tag's language, script and region; names never repeat.
TEST(VoiceCatalogue, WellFormedTagsLocalesAndUniqueNames) {
  VoiceCatalogue c = buildCatalogue(engineVoices());
  // The engine's order is not always a valid one: "chr-US-Qaaa-x-west" has its region before its
  // script, and they come out as "chr-Qaaa-US-x-west". In "en-us-nyc" the last part is too short
  // for a BCP 47 variant, which needs five letters or more, so it moves behind "x-"; "scotland",
  // "pinyin" and "jyutping" are long enough to stay where they are. "yue-latn-jyutping" shows that
  // the tags can come from the engine's identifier, since that row's own languages say just "yue"
  // and "zh-yue".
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
    // A missing voice ends the test here, because the next lines go through the pointer.
    ASSERT_NE(v, nullptr) << k.identifier;
    EXPECT_EQ(v->language, k.tag) << k.identifier;
    EXPECT_EQ(v->locale, k.locale) << k.identifier;
  }
  // Names are compared in lower case because resolve() finds a voice by its name whatever the
  // case, so two names that differ by case alone would be ambiguous.
  std::set<std::string> names;
  for (const CatalogueVoice& v : c.voices) {
    std::string name = v.name;
    // The cast matters for names with non-ASCII bytes: std::tolower is undefined for a negative
    // value other than EOF, and char may be signed.
    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // insert() reports false in its second part when the name was there already, and the message
    // then shows the name as the catalogue has it.
    EXPECT_TRUE(names.insert(name).second) << v.name;
  }
  // "gmw/de" comes first and keeps plain "German"; the later voice of that name gets its engine
  // identifier added.
  EXPECT_EQ(c.find("org.zqv.speech.voice.dup")->name, "German (zzz/dup)");
  EXPECT_EQ(c.find("org.zqv.speech.voice.chr")->name, "Cherokee");
}

// Every name an espeak-ng user gives a voice, and what it names (empty: no voice).
TEST(VoiceCatalogue, ResolvesEveryNameOfAVoice) {
  VoiceCatalogue c = buildCatalogue(engineVoices());
  // The rows go from exact to loose: full identifiers, identifiers without the prefix, engine
  // identifiers, names, language tags, then a voice with "+" and a variant. Case does not matter,
  // "_" counts as "-", and "en-uk" is taken as "en-gb". A region without a voice falls back to the
  // language, so "pt-PT" gives the Brazilian voice. A "+" needs a known voice before it and a
  // known variant after it, so "en+", "+f2" and "en+nope" all give nothing, and a variant alone,
  // "f2", is no voice.
  struct Case {
    const char* name;
    const char* identifier;
    const char* engineVoice;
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
    std::optional<CatalogueVoice> v = c.resolve(k.name);
    // An empty identifier in the table marks a name that must give no voice.
    if (*k.identifier == 0) {
      // GoogleTest evaluates the streamed message just when the check fails, which is when v holds
      // a voice, so v-> is not reached on an empty optional.
      EXPECT_FALSE(v.has_value()) << k.name << " → " << v->identifier;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << k.name;
    EXPECT_EQ(v->identifier, k.identifier) << k.name;
    // The variant after "+" takes the place of the one the voice had: "en-us.female" alone means
    // "f3", while "en-us.female+klatt" means "klatt", though its identifier keeps ".female".
    EXPECT_EQ(v->choice, (VoiceChoice{k.engineVoice, k.variant})) << k.name;
    // The identifier answered names the same voice again.
    EXPECT_EQ(c.resolve(v->identifier)->choice, v->choice) << k.name;
  }
  // The gender follows the variant where the variant has one: "f2" is listed with 2, so the voice
  // "en" becomes female. "klatt" is listed with 0, so the voice before the "+" decides. The
  // language remains that of the voice, and the variant is added to the name in brackets.
  std::optional<CatalogueVoice> f2 = c.resolve("en+f2");
  EXPECT_EQ(f2->gender, "female");
  EXPECT_EQ(f2->name, "English (Great Britain) (f2)");
  EXPECT_EQ(f2->language, "en-GB");
  EXPECT_EQ(c.resolve("en-us.female+klatt")->gender, "female") << "klatt says no gender";
}

// A tag with more parts uses the text of its language, as "pt-BR" and "cmn-Latn-pinyin" do. A
// language without a text, or an empty tag, gives an empty string and not a text in some other
// language.
TEST(VoiceCatalogue, DemoTextsOnlyInTheVoicesOwnLanguage) {
  EXPECT_EQ(demoTextFor("de"), "Hallo, so klingt meine Stimme.");
  EXPECT_EQ(demoTextFor("pt-BR"), "Olá, esta é a minha voz.");
  EXPECT_EQ(demoTextFor("cmn-Latn-pinyin"), demoTextFor("cmn"));
  EXPECT_EQ(demoTextFor("kl"), "");
  EXPECT_EQ(demoTextFor(""), "");
}

// A null setting or locale stands for one that is not set; expected is the full identifier of the
// voice chosen.
struct DefaultCase {
  const char* setting;
  const char* locale;
  const char* expected;
};

class DefaultVoiceTest : public ::testing::TestWithParam<DefaultCase> {};

// The setting wins if it resolves to a voice, the locale is asked next, and US English is the last
// resort.
TEST_P(DefaultVoiceTest, SettingThenLocaleThenUsEnglish) {
  VoiceCatalogue c = buildCatalogue(engineVoices());
  EXPECT_EQ(chooseDefaultVoice(c, GetParam().setting, GetParam().locale), GetParam().expected);
}

// The setting may be any name resolve() knows, variants included, and the answer is its full
// identifier: "en-uk" gives "org.zqv.speech.voice.en". A setting that names no voice counts as
// none, so "klingon" leaves the choice to en_GB. From "de_AT.UTF-8@euro" the encoding and modifier
// are dropped, and with no Austrian voice the first German one is taken. "C", "POSIX" and a
// language without a voice, such as Japanese, end at US English.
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

// The US English fallback is not answered blindly: with no voices in the catalogue the result is
// empty, even for the locale en_US.
TEST(VoiceCatalogue, EmptyCatalogueHasNoDefault) {
  EXPECT_EQ(chooseDefaultVoice(VoiceCatalogue{}, nullptr, "en_US"), "");
}

// ---- The cache of language forms ----

// A cache folder of the test's own, as $XDG_CACHE_HOME.
class LanguageFormsCacheTest : public ::testing::Test {
 public:
  // The catalogue finds its cache through the environment, so the variable must be set before the
  // first buildCatalogue() call of a test.
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the name it made over the
    // X's.
    char pattern[] = "/tmp/zqv-forms-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    // Copied into a string at once, since the setenv below may invalidate what getenv returned.
    // The optional tells a variable that was unset from one that was set but empty.
    if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_ = old;
    ::setenv("XDG_CACHE_HOME", base_.c_str(), 1);
  }
  // The environment belongs to the whole test process, so it is put back exactly, unset if it was
  // unset, or later tests would use a deleted folder.
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CACHE_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
    // remove_all deletes symbolic links themselves and does not follow them, so the links some
    // tests plant are no obstacle.
    std::filesystem::remove_all(base_);
  }

  std::string folder() const { return base_ + "/zqv-speech"; }
  std::string file() const { return folder() + "/voice-languages"; }

  // Binary, so that bytes are compared as they are on disk. A file that cannot be opened reads as
  // an empty string.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The stream is a temporary in its own block, so the content is flushed and the file closed
  // before the mode changes. The chmod gives the exact mode whatever the umask, and also when the
  // file existed before with another one.
  static void write(const std::string& path, const std::string& content, mode_t mode = 0600) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Takes a body without its "end " line. Sealing a spoilt body again makes its checksum right, so
  // that a test exercises the check it is about and not the checksum.
  static std::string sealed(const std::string& body) { return test::sealedCacheFile(body); }
  // The body of the file the catalogue wrote, without its checksum line.
  std::string writtenBody() const {
    const std::string content = read(file());
    // Searched from the back, because the checksum line is the last one and an earlier line could
    // contain the same characters.
    return content.substr(0, content.rfind("end "));
  }
  // A good file in which US English's forms are "x-planted" and "en_XX": a catalogue that shows
  // them took them from the file.
  std::string planted() const {
    std::string body = writtenBody();
    // A line holds the engine's tag, the language tag and the locale, separated by tabs.
    const std::string real = "en-us\ten-US\ten_US\n";
    const std::size_t at = body.find(real);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string. If the line is missing, replace() throws and the test fails anyway.
    EXPECT_NE(at, std::string::npos);
    body.replace(at, real.size(), "en-us\tx-planted\ten_XX\n");
    return sealed(body);
  }

  std::string base_;
  std::optional<std::string> saved_;
};

// The reference can point into the catalogue passed in, so with a temporary catalogue it may be
// used only within the same expression, or must be copied. If the voice is missing, the static
// empty one keeps the reference valid and the failure is still reported.
const CatalogueVoice& usEnglish(const VoiceCatalogue& c) {
  static const CatalogueVoice none;
  const CatalogueVoice* us = c.find("org.zqv.speech.voice.en-us");
  EXPECT_NE(us, nullptr);
  return us != nullptr ? *us : none;
}

TEST_F(LanguageFormsCacheTest, AGoodFileIsUsedInPlaceOfIcu) {
  // Missing: made with ICU and written, this user's alone.
  EXPECT_EQ(usEnglish(buildCatalogue(engineVoices())).language, "en-US");
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the file's place would show up as one.
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask takes in the set-ID and sticky bits too, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
  // The first field is the engine's tag unchanged, with its own order and case; the corrected
  // forms follow it.
  EXPECT_NE(read(file()).find("chr-US-Qaaa-x-west\tchr-Qaaa-US-x-west\tchr_Qaaa_US\n"),
            std::string::npos);

  // ICU would never give "x-planted" for "en-us", so seeing it in the next catalogue proves that
  // the file was read.
  write(file(), planted());
  // A copy, because the catalogue is a temporary that is gone after this line.
  const CatalogueVoice us = usEnglish(buildCatalogue(engineVoices()));
  EXPECT_EQ(us.language, "x-planted");
  EXPECT_EQ(us.locale, "en_XX");
}

TEST_F(LanguageFormsCacheTest, ALanguageTheFileLacksIsMadeAndAddedTheRestUsed) {
  buildCatalogue(engineVoices());
  std::string body = planted();
  // planted() returns a sealed file, so its checksum line comes off before the body is changed and
  // a new one is added after.
  body = body.substr(0, body.rfind("end "));
  const std::string german = "de\tde\tde\n";
  ASSERT_NE(body.find(german), std::string::npos);
  body.erase(body.find(german), german.size());
  write(file(), sealed(body));
  const VoiceCatalogue c = buildCatalogue(engineVoices());
  // The planted form shows that one missing entry does not make the rest of the file useless.
  EXPECT_EQ(usEnglish(c).language, "x-planted");
  EXPECT_EQ(c.find("org.zqv.speech.voice.de")->language, "de");
  // The rewritten file holds both the new German line and the planted one: the missing entry was
  // added to what the file had, and the others were not made again.
  EXPECT_NE(read(file()).find(german), std::string::npos);
  EXPECT_NE(read(file()).find("en-us\tx-planted\ten_XX\n"), std::string::npos);
}

// Every file or folder that cannot be trusted is ignored: the forms are ICU's, and the file is
// made again where the folder is this user's alone, never through a link.
TEST_F(LanguageFormsCacheTest, AFileThatCannotBeTrustedIsIgnoredAndMadeAgain) {
  struct Case {
    const char* what;
    // Gets the content of a good planted file and leaves one thing wrong with it or with its
    // place. It reaches the fixture through a reference to the base class, which works because the
    // fixture's members are public and not protected.
    std::function<void(LanguageFormsCacheTest&, const std::string& good)> spoil;
    bool madeAgain;  // false where the folder itself is refused
  };
  const std::string elsewhere = "/planted-elsewhere";
  const std::vector<Case> cases = {
      {"stale: another ICU version",
       [](LanguageFormsCacheTest& t, const std::string& good) {
         std::string body = good.substr(0, good.rfind("end "));
         const std::size_t icu = body.find("icu ");
         // Replaces the version up to the end of its line and nothing else; as the body is sealed
         // again, the version is the one reason to refuse it.
         body.replace(icu, body.find('\n', icu) - icu, "icu 1.0");
         write(t.file(), sealed(body));
       },
       true},
      {"truncated",
       [](LanguageFormsCacheTest& t, const std::string& good) {
         write(t.file(), good.substr(0, good.size() / 2));
       },
       true},
      {"truncated at a line's end, without its checksum line",
       [](LanguageFormsCacheTest& t, const std::string& good) {
         write(t.file(), good.substr(0, good.rfind("end ")));
       },
       true},
      {"an entry changed, the checksum not",
       [](LanguageFormsCacheTest& t, const std::string& good) {
         std::string spoilt = good;
         // One letter for another keeps the length and the layout, so the checksum alone can give
         // the change away.
         spoilt[spoilt.find("x-planted")] = 'y';
         write(t.file(), spoilt);
       },
       true},
      {"garbage",
       [](LanguageFormsCacheTest& t, const std::string&) {
         std::string junk;
         // Repeatable junk: 7919 is odd, so the products modulo 256 run through every byte value,
         // zero and newline included, 16 times in 4096 steps.
         for (int i = 0; i < 4096; ++i) junk += char((i * 7919) % 256);
         write(t.file(), junk);
       },
       true},
      {"empty", [](LanguageFormsCacheTest& t, const std::string&) { write(t.file(), ""); }, true},
      {"an entry without its locale, sealed",
       [](LanguageFormsCacheTest& t, const std::string& good) {
         std::string body = good.substr(0, good.rfind("end "));
         // Two fields where three are needed. One bad line makes the whole file refused, although
         // the planted entry above it is well formed.
         body += "xx\txx\n";
         write(t.file(), sealed(body));
       },
       true},
      {"a name twice, sealed",
       [](LanguageFormsCacheTest& t, const std::string& good) {
         std::string body = good.substr(0, good.rfind("end "));
         // The same line as the one already there, so a repeated name is refused even when both
         // entries agree.
         body += "en-us\tx-planted\ten_XX\n";
         write(t.file(), sealed(body));
       },
       true},
      {"open to others (0644)",
       [](LanguageFormsCacheTest& t, const std::string& good) { write(t.file(), good, 0644); },
       true},
      {"writable by the group (0620)",
       [](LanguageFormsCacheTest& t, const std::string& good) { write(t.file(), good, 0620); },
       true},
      {"a symbolic link to a good file",
       [elsewhere](LanguageFormsCacheTest& t, const std::string& good) {
         // The target has good content and mode 0600, so the link itself is the reason to refuse
         // it.
         write(t.base_ + elsewhere, good);
         std::filesystem::remove(t.file());
         ASSERT_EQ(::symlink((t.base_ + elsewhere).c_str(), t.file().c_str()), 0);
       },
       true},
      {"a FIFO",
       [](LanguageFormsCacheTest& t, const std::string&) {
         std::filesystem::remove(t.file());
         // Opening a FIFO to read normally waits for a writer, and there is none here, so a
         // catalogue that opened it that way would hang the test instead of failing it.
         ASSERT_EQ(::mkfifo(t.file().c_str(), 0600), 0);
       },
       true},
      {"the folder a symbolic link to a folder with a good file",
       [](LanguageFormsCacheTest& t, const std::string& good) {
         const std::string other = t.base_ + "/other";
         // The real folder moves aside and a link takes its name, so the path still leads to a
         // good file, but through a link.
         std::filesystem::rename(t.folder(), other);
         write(other + "/voice-languages", good);
         ASSERT_EQ(::symlink(other.c_str(), t.folder().c_str()), 0);
       },
       false},
      {"the folder open to others",
       [](LanguageFormsCacheTest& t, const std::string& good) {
         write(t.file(), good);
         // The file is good and private; it is the folder's mode that rules it out, and the file
         // is then not required to be made again.
         ASSERT_EQ(::chmod(t.folder().c_str(), 0755), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, since the one before may have left a link, a FIFO or
    // a changed mode behind.
    std::filesystem::remove_all(base_);
    ASSERT_TRUE(std::filesystem::create_directory(base_));
    // Writes the file that planted() reads and alters, so it must come first.
    buildCatalogue(engineVoices());
    const std::string good = planted();
    c.spoil(*this, good);
    // "x-planted" here would mean that the spoilt file was used after all.
    EXPECT_EQ(usEnglish(buildCatalogue(engineVoices())).language, "en-US");
    struct stat st {};
    if (c.madeAgain) {
      // For the link and the FIFO this shows that they were replaced by a regular file and not
      // written into.
      ASSERT_EQ(::lstat(file().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      // Made again: the next catalogue takes it as it is (ICU's forms, now in the file).
      EXPECT_NE(read(file()).find("en-us\ten-US\ten_US\n"), std::string::npos);
    }
    // Nothing was written through a link.
    if (std::filesystem::exists(base_ + elsewhere)) {
      // The target still has the planted forms; a write through the link would have put ICU's
      // there.
      EXPECT_EQ(read(base_ + elsewhere), good);
    }
    if (std::filesystem::exists(base_ + "/other/voice-languages")) {
      // The same for the linked folder: the file in it is neither used nor rewritten.
      EXPECT_EQ(read(base_ + "/other/voice-languages"), good);
    }
  }
}

TEST_F(LanguageFormsCacheTest, AnotherUsersFileIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  buildCatalogue(engineVoices());
  write(file(), planted());
  // Content and mode are good and root could read the file anyway, so the owner is the only thing
  // wrong. The folder is still this user's, which is why the file can be made again.
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  EXPECT_EQ(usEnglish(buildCatalogue(engineVoices())).language, "en-US");
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());  // made again, this user's
}

// A process of another user's with this user's folders (root under sudo with the user's HOME)
// makes no folder there: the cache goes unused.
TEST_F(LanguageFormsCacheTest, NoFolderIsMadeInAnotherUsersFolder) {
  // Root can also create folders where others own the parent, so permissions would not stop the
  // catalogue: it has to check the owner itself.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const std::string home = base_ + "/home";
  ASSERT_TRUE(std::filesystem::create_directory(home));
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  // First the case where ".cache" does not exist and would have to be made in the other user's
  // home. The forms are still right without a cache.
  EXPECT_EQ(usEnglish(buildCatalogue(engineVoices())).language, "en-US");
  EXPECT_FALSE(std::filesystem::exists(home + "/.cache"));
  // Then the case where ".cache" exists but belongs to the other user: the catalogue's own folder
  // must not be made inside it either.
  ASSERT_TRUE(std::filesystem::create_directory(home + "/.cache"));
  ASSERT_EQ(::chown((home + "/.cache").c_str(), 65534, 65534), 0);
  EXPECT_EQ(usEnglish(buildCatalogue(engineVoices())).language, "en-US");
  EXPECT_FALSE(std::filesystem::exists(home + "/.cache/zqv-speech"));
}

}  // namespace
}  // namespace zqv::engine

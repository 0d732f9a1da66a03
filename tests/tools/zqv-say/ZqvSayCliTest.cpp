// zqv-say beside espeak-ng: the names of voices, the voice list and its filter, and the usage
// that espeak-ng users bring. The real program runs in child processes.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/engine/audio/AudioTestSupport.h"
#include "tests/support/SoundFiles.h"
#include "tests/tools/ChildProcess.h"
#include "tests/tools/zqv-say/ZqvSayRun.h"

namespace {

namespace fs = std::filesystem;
using zqvtest::ChildOptions;
using zqvtest::ChildResult;
using zqvtest::runChild;

const std::string& kProgram = zqvtest::kZqvSay;
using zqvtest::lines;
using zqvtest::quiet;
using zqvtest::say;

std::vector<short> samples(const std::string& path) {
  return zqv::test::readSoundFileSamples(path);
}

class ZqvSayCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zqv-say-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The samples espeak-ng's command line renders for `text` with `-v voice` and `extra`.
  std::vector<short> espeak(const std::string& voice, const std::string& text,
                            const std::string& extra = "") {
    const std::string file = path("espeak.wav");
    const std::string command =
        "espeak-ng -v '" + voice + "' " + extra + " -w '" + file + "' '" + text + "'";
    if (std::system(command.c_str()) != 0) return {};
    return samples(file);
  }

  fs::path dir_;
};

// Each name an espeak-ng user gives a voice, through -v: the same samples as espeak-ng's -v
// with that name, or an error that says how to list the voices.
TEST_F(ZqvSayCli, EspeakNamesOfVoicesSoundAsInEspeak) {
  const std::string text = "Hello there, this is a test.";
  struct Case {
    const char* ours;    // what zqv-say is given
    const char* theirs;  // what espeak-ng is given for the same voice; empty: an error
  } cases[] = {
      {"en-gb", "en-gb"},
      {"en-uk", "en-uk"},
      {"gmw/en-US", "gmw/en-US"},
      {"en-us+f2", "en-us+f2"},
      {"EN-US+F2", "en-us+f2"},
      {"de+m3", "de+m3"},
      {"en-us-nyc", "en-us-nyc"},
      {"org.zqv.speech.voice.en", "gmw/en"},
      {"en-us.female", "en-us+f3"},
      {"English (Scotland)", "en-gb-scotland"},
      {"fr-BE", "fr-be"},
      {"en+nonesuch", ""},
      {"nonesuch", ""},
      {"mb-en1", ""},
  };
  for (const Case& k : cases) {
    const std::string file = path("ours.wav");
    const ChildResult result = say({"-v", k.ours, "-o", file, text});
    if (*k.theirs == 0) {
      EXPECT_EQ(result.exitCode, 1) << k.ours;
      EXPECT_NE(result.err.find("unknown voice '" + std::string(k.ours) +
                                "'; zqv-say -v '?' lists the voices"),
                std::string::npos)
          << result.err;
      EXPECT_FALSE(fs::exists(file)) << k.ours;
      continue;
    }
    ASSERT_EQ(result.exitCode, 0) << k.ours << "\n" << result.err;
    const std::vector<short> ours = samples(file), theirs = espeak(k.theirs, text);
    ASSERT_FALSE(ours.empty()) << k.ours;
    EXPECT_EQ(ours.size(), theirs.size()) << k.ours;
    EXPECT_TRUE(ours == theirs) << k.ours;
    fs::remove(file);
  }
  // klatt voices add noise of their own, so only the length is the same.
  ASSERT_EQ(say({"-v", "en+klatt", "-o", path("klatt.wav"), text}).exitCode, 0);
  EXPECT_EQ(samples(path("klatt.wav")).size(), espeak("en+klatt", text).size());
}

TEST_F(ZqvSayCli, VoiceListShowsShortIdentifiersAndTakesALanguage) {
  const ChildResult all = say({"-v", "?"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  const auto every = lines(all.out);
  ASSERT_GT(every.size(), 100u);
  bool sawUs = false;
  for (const auto& line : every) {
    sawUs = sawUs || line.rfind("en-us ", 0) == 0;
    EXPECT_EQ(line.find("org.zqv.speech.voice."), std::string::npos) << line;
  }
  EXPECT_TRUE(sawUs) << all.out;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-v", "?", "de"}, {"--voices=de"}, {"-v?", "DE"}}) {
    const ChildResult german = say(arguments);
    ASSERT_EQ(german.exitCode, 0) << arguments.back() << german.err;
    const auto list = lines(german.out);
    ASSERT_EQ(list.size(), 2u) << german.out;  // de and de.female
    EXPECT_EQ(list[0].rfind("de ", 0), 0u) << list[0];
    EXPECT_EQ(list[1].rfind("de.female ", 0), 0u) << list[1];
  }
  // A language takes its regions, scripts and variants along.
  const ChildResult english = say({"--voices=en-GB"});
  ASSERT_EQ(english.exitCode, 0);
  for (const char* voice : {"en ", "en-gb-scotland ", "en-gb-x-rp "}) {
    EXPECT_NE(("\n" + english.out).find(std::string("\n") + voice), std::string::npos) << voice;
  }
  EXPECT_EQ(english.out.find("en-us"), std::string::npos) << english.out;
  const ChildResult none = say({"-v", "?", "tlh"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("no voice speaks 'tlh'"), std::string::npos) << none.err;
  EXPECT_TRUE(none.out.empty());
}

TEST_F(ZqvSayCli, AnUnknownDefaultVoiceIsReportedOnce) {
  ChildOptions options = quiet();
  options.environment["ZQV_DEFAULT_VOICE"] = "nope";
  const ChildResult result = say({"--phonemes", "hello"}, options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
  EXPECT_NE(result.err.find("ZQV_DEFAULT_VOICE names no voice ('nope')"), std::string::npos)
      << result.err;
  options.environment["ZQV_DEFAULT_VOICE"] = "de";
  const ChildResult german = say({"--phonemes", "hello"}, options);
  EXPECT_TRUE(german.err.empty()) << german.err;
  EXPECT_EQ(german.out, say({"-v", "de", "--phonemes", "hello"}).out);
  // -v wins, and then the setting is not looked at.
  options.environment["ZQV_DEFAULT_VOICE"] = "nope";
  EXPECT_TRUE(say({"-v", "de", "--phonemes", "hello"}, options).err.empty());
}

// What espeak-ng's command line prints with `flag` (-x or --ipa, after -m for SSML): a line a
// clause, joined as zqv-say joins them.
std::string espeakPhonemes(const std::string& voice, const std::string& flag,
                           const std::string& text) {
  std::string out;
  FILE* pipe = popen(("espeak-ng -q " + flag + " -v '" + voice + "' '" + text + "'").c_str(), "r");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  std::string joined;
  for (std::string line : lines(out)) {
    line.erase(0, line.find_first_not_of(' '));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) joined += (joined.empty() ? "" : " ") + line;
  }
  return joined + "\n";
}

// --phonemes in espeak-ng's notation and in IPA, as espeak-ng's -x and --ipa write them; the
// setting that the class reads gives a host program the same choice.
TEST_F(ZqvSayCli, PhonemesInEspeakNotationAndInIpa) {
  const struct {
    const char* voice;
    const char* text;
  } cases[] = {
      {"en", "Hello world. This is a test, of phonemes."},
      {"en-us", "The year 1984 had 366 days."},
      {"de", "Grüße aus Köln, sagte der Bär."},
      {"fr", "Où est la bibliothèque ? Là-bas."},
  };
  for (const auto& c : cases) {
    const ChildResult espeak = say({"-v", c.voice, "--phonemes", c.text});
    ASSERT_EQ(espeak.exitCode, 0) << espeak.err;
    EXPECT_EQ(espeak.out, espeakPhonemes(c.voice, "-x", c.text)) << c.voice;
    EXPECT_EQ(say({"-v", c.voice, "--phonemes=espeak", c.text}).out, espeak.out);
    const ChildResult ipa = say({"-v", c.voice, "--phonemes=ipa", c.text});
    ASSERT_EQ(ipa.exitCode, 0) << ipa.err;
    EXPECT_EQ(ipa.out, espeakPhonemes(c.voice, "--ipa", c.text)) << c.voice;
  }
  ChildOptions setting = quiet();
  setting.environment["ZQV_PHONEMES"] = "ipa";
  EXPECT_EQ(say({"-v", "en", "--phonemes", "hello"}, setting).out, "həlˈəʊ\n");
  EXPECT_EQ(say({"-v", "en", "--phonemes=espeak", "hello"}, setting).out, "h@l'oU\n");
  setting.environment["ZQV_PHONEMES"] = "arpabet";
  const ChildResult unknown = say({"-v", "en", "--phonemes", "hello"}, setting);
  EXPECT_EQ(unknown.out, "h@l'oU\n");
  EXPECT_NE(unknown.err.find("ZQV_PHONEMES names no phoneme notation ('arpabet')"),
            std::string::npos)
      << unknown.err;
  for (const auto& [arguments, message] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--phonemes=klingon", "x"}, "--phonemes takes espeak or ipa, not 'klingon'"},
           {{"--phonemes", "ipa"}, "--phonemes takes its value after '=': --phonemes=ipa"}}) {
    const ChildResult result = say(arguments);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
}

// The phonemes of an SSML text, or of one with commands, are those of what is spoken: as
// espeak-ng's SSML mode (-m -x) gives them for the same document, its markup never read as words,
// its languages, substitutions and say-as carried out. (For commands, the document written by
// hand that does what they do.)
TEST_F(ZqvSayCli, PhonemesOfSsmlAndCommandsAreThoseOfWhatIsSpoken) {
  const struct {
    bool ssmlOption;
    const char* text;
    const char* document;  // what espeak-ng is given; the text itself when null
  } cases[] = {
      {true, "Wait <break time=\"1s\"/> for it.",
       "<speak>Wait <break time=\"1s\"/> for it.</speak>"},
      {false,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><speak version=\"1.0\" xml:lang=\"de\">Guten "
       "Tag. <s xml:lang=\"fr\">Bonjour tout le monde.</s></speak>",
       nullptr},
      {false, "<speak>The <sub alias=\"World Wide Web Consortium\">W3C</sub> met.</speak>",
       nullptr},
      {false,
       "<speak>Spell <say-as interpret-as=\"characters\">abc</say-as> and <say-as "
       "interpret-as=\"tts:digits\">1234</say-as>.</speak>",
       nullptr},
      // The end of an element comes before the next word, here none (so espeak-ng's own does not
      // read the full stop after it as "dot").
      {false,
       "<speak>I <emphasis level=\"strong\">really</emphasis> mean it, <prosody rate=\"slow\" "
       "pitch=\"+10%\">slowly</prosody>.</speak>",
       "<speak>I <emphasis level=\"strong\">really</emphasis> mean it, <prosody rate=\"slow\" "
       "pitch=\"+10%\">slowly.</speak>"},
      {false, "<speak>One. <mark name=\"a\"/>Two, three &amp; four &lt;five&gt;.</speak>", nullptr},
      {false,
       "<!-- a comment --><speak><p>First.</p><p>Second <audio src=\"none.wav\">fallback "
       "text</audio>.</p></speak>",
       nullptr},
      {false, "Wait [[slnc 1000]]for it, [[rate 300]]fast.",
       "<speak>Wait <break time=\"1000ms\"/>for it, fast.</speak>"},
      {false, "Spell [[char LTRL]]abc[[char NORM]] and [[inpt PHON]]m&[[inpt TEXT]] done.",
       "<speak>Spell <say-as interpret-as=\"characters\">abc</say-as> and [[m&]] done.</speak>"},
  };
  for (const auto& c : cases) {
    for (const auto& [option, flag] :
         {std::pair{"--phonemes", "-m -x"}, {"--phonemes=ipa", "-m --ipa"}}) {
      std::vector<std::string> args = {"-v", "en-us", option, c.text};
      if (c.ssmlOption) args.insert(args.begin(), "--ssml");
      const ChildResult result = say(args);
      ASSERT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.out, espeakPhonemes("en-us", flag, c.document ? c.document : c.text))
          << option << " " << c.text;
    }
  }
}

double seconds(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return -1;
  sf_close(file);
  return static_cast<double>(info.frames) / info.samplerate;
}

// What sox measures as the rough frequency of a file: it follows the pitch of a voice.
double roughFrequency(const std::string& path) {
  std::string out;
  FILE* pipe = popen(("sox '" + path + "' -n stat 2>&1").c_str(), "r");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  std::smatch match;
  if (!std::regex_search(out, match, std::regex(R"(Rough\s+frequency:\s+([0-9]+))"))) return -1;
  return std::stod(match[1]);
}

// -r as espeak-ng's -s: the same length at every rate it speaks, faster past 450; a rate
// outside espeak-ng's range is refused rather than spoken at another rate.
TEST_F(ZqvSayCli, RatesLastAsLongAsInEspeak) {
  const std::string text = "The quick brown fox jumps over the lazy dog, and then it runs away.";
  double previous = 1e9;
  for (const char* rate : {"80", "175", "450", "700", "900", "2000"}) {
    const ChildResult result = say({"-v", "en", "-r", rate, "-o", path("ours.wav"), text});
    ASSERT_EQ(result.exitCode, 0) << rate << result.err;
    const double ours = seconds(path("ours.wav"));
    ASSERT_EQ(std::system(("espeak-ng -v en -s " + std::string(rate) + " -w '" +
                           path("theirs.wav") + "' '" + text + "'")
                              .c_str()),
              0);
    EXPECT_NEAR(ours, seconds(path("theirs.wav")), 0.005) << rate;
    EXPECT_LT(ours, previous) << rate;
    previous = ours;
  }
  for (const char* rate : {"50", "79", "2001", "5000", "fast", "nan"}) {
    const ChildResult result = say({"-r", rate, "-o", path("refused.wav"), text});
    EXPECT_EQ(result.exitCode, 1) << rate;
    EXPECT_NE(result.err.find("the rate must be from 80 to 2000 words per minute"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(path("refused.wav"))) << rate;
  }
}

// A rate command names the rate as -r does: the same length at every rate, up to 2000.
TEST_F(ZqvSayCli, RateCommandsLastAsLongAsTheRate) {
  const std::string text = "one two three four five six seven";
  for (const char* rate : {"120", "300", "450", "500", "800", "1200", "2000"}) {
    ASSERT_EQ(say({"-v", "en", "-r", rate, "-o", path("set.wav"), text}).exitCode, 0);
    const std::string command = "[[rate " + std::string(rate) + "]]" + text;
    ASSERT_EQ(say({"-v", "en", "-o", path("command.wav"), command}).exitCode, 0);
    EXPECT_NEAR(seconds(path("command.wav")), seconds(path("set.wav")), 0.03) << rate;
  }
}

// After the first word as well: the words after a rate command take as long as they take
// with -r, up to 2000, in several voices (a rate of 450 or more starts a request of its own
// there). The word events after it lie in the audio, in order.
TEST_F(ZqvSayCli, RateCommandsAfterTheFirstWordLastAsLongAsTheRate) {
  const std::string rest = "two three four five six seven eight nine ten eleven twelve";
  for (const char* voice : {"en", "de"}) {
    for (const char* rate : {"300", "800", "1200", "2000"}) {
      SCOPED_TRACE(std::string(voice) + " " + rate);
      ASSERT_EQ(say({"-v", voice, "-r", rate, "-o", path("set.wav"), rest}).exitCode, 0);
      const ChildResult run = say({"-v", voice, "--events", "-o", path("command.wav"),
                                   "one [[rate " + std::string(rate) + "]]" + rest});
      ASSERT_EQ(run.exitCode, 0);
      const double length = seconds(path("command.wav"));
      std::vector<double> words;
      for (const std::string& line : lines(run.out)) {
        if (line.find("\"willSpeakWord\"") == std::string::npos) continue;
        const std::size_t at = line.find("\"audio\":");
        words.push_back(std::stod(line.substr(at + 8)));
      }
      ASSERT_EQ(words.size(), 12u);
      for (std::size_t i = 1; i < words.size(); ++i) {
        EXPECT_GT(words[i], words[i - 1]) << i;
        EXPECT_LT(words[i], length) << i;
      }
      const double set = seconds(path("set.wav"));
      EXPECT_NEAR(length - words[1], set, 0.05 * set);
    }
  }
}

// The same for SSML: the words after a prosody element's rate, alone or inside others, before or
// after the first word, last as long as with -r, up to 2000, and the words after its end as long
// as at the rate around it; the word events lie in the audio, in order.
TEST_F(ZqvSayCli, ProsodyRatesAfterTheFirstWordLastAsLongAsTheRate) {
  const std::string fast = "two three four five six seven eight nine ten eleven twelve";
  const std::string slow = "five six seven eight nine ten eleven twelve";
  struct Case {
    std::string document;  // R stands for the rate's percentage, H for twice that, V the voice
    std::size_t from;      // the word that the words measured begin at
    std::string measured;  // those words
    bool slowRest;         // whether they are after the element's end, at 175
  };
  const Case cases[] = {
      {"<speak>one <prosody rate=\"R%\">" + fast + "</prosody></speak>", 1, fast, false},
      {"<speak><prosody rate=\"50%\" volume=\"80\">one <prosody pitch=\"60\"><prosody "
       "rate=\"H%\">" +
           fast + "</prosody></prosody></prosody></speak>",
       1, fast, false},
      {"<speak><voice name=\"V\">one <say-as interpret-as=\"cardinal\"><prosody "
       "rate=\"R%\">" +
           fast + "</prosody></say-as></voice></speak>",
       1, fast, false},
      {"<speak>one, <prosody rate=\"R%\">two three four</prosody> " + slow + "</speak>", 4, slow,
       true},
      // Before the first word as well.
      {"<speak><prosody rate=\"R%\">one " + fast + "</prosody></speak>", 0, "one " + fast, false},
  };
  auto withRate = [](std::string text, double percent, const std::string& voice) {
    for (const auto& [placeholder, value] : {std::pair{"R%", std::to_string(percent) + "%"},
                                             std::pair{"H%", std::to_string(2 * percent) + "%"},
                                             std::pair{"\"V\"", '"' + voice + '"'}}) {
      for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;) {
        text.replace(at, std::string_view(placeholder).size(), value);
      }
    }
    return text;
  };
  for (const char* voice : {"en", "de"}) {
    for (const char* rate : {"800", "1200", "2000"}) {
      for (const Case& c : cases) {
        const std::string document = withRate(c.document, std::stod(rate) / 1.75, voice);
        SCOPED_TRACE(std::string(voice) + " " + rate + " " + document);
        ASSERT_EQ(say({"-v", voice, "-r", c.slowRest ? "175" : rate, "-o", path("set.wav"),
                       c.measured})
                      .exitCode,
                  0);
        const ChildResult run =
            say({"-v", voice, "--ssml", "--events", "-o", path("ssml.wav"), document});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const double length = seconds(path("ssml.wav"));
        std::vector<double> words;
        for (const std::string& line : lines(run.out)) {
          if (line.find("\"willSpeakWord\"") == std::string::npos) continue;
          words.push_back(std::stod(line.substr(line.find("\"audio\":") + 8)));
        }
        ASSERT_EQ(words.size(), 12u);
        for (std::size_t i = 1; i < words.size(); ++i) {
          EXPECT_GT(words[i], words[i - 1]) << i;
          EXPECT_LT(words[i], length) << i;
        }
        const double set = seconds(path("set.wav"));
        EXPECT_NEAR(length - words[c.from], set, 0.05 * set);
      }
    }
  }
}

// Sum of squares of a file's samples.
double energy(const std::string& path) {
  double sum = 0;
  for (short v : samples(path)) sum += double(v) * v;
  return sum;
}

// A command at the start of a later sentence changes that sentence, in every voice.
TEST_F(ZqvSayCli, CommandsAtASentenceStartChangeThatSentence) {
  for (const char* voice : {"en", "en-us+f2", "de", "fr"}) {
    ASSERT_EQ(say({"-v", voice, "-o", path("first.wav"), "One two three four."}).exitCode, 0);
    ASSERT_EQ(
        say({"-v", voice, "-o", path("both.wav"), "One two three four. Five six seven eight."})
            .exitCode,
        0);
    ASSERT_EQ(say({"-v", voice, "-o", path("quiet.wav"),
                   "One two three four. [[volm 0]]Five six seven eight."})
                  .exitCode,
              0);
    const double second = energy(path("both.wav")) - energy(path("first.wav"));
    EXPECT_LT(energy(path("quiet.wav")) - energy(path("first.wav")), 0.05 * second) << voice;
  }
}

// After a voice change the pause is espeak-ng's own.
TEST_F(ZqvSayCli, VoiceChangesPauseAsInEspeak) {
  for (
      const char* document :
      {R"(<speak><voice gender="female">I am a woman.</voice> Yes.</speak>)",
       R"(<speak><voice name="en-gb" age="70" variant="2">I am old.</voice> Yes.</speak>)",
       R"(<speak>One. <voice gender="female">Two.</voice> <voice gender="male">Three.</voice></speak>)"}) {
    ASSERT_EQ(say({"-v", "en", "-o", path("ours.wav"), document}).exitCode, 0);
    ASSERT_EQ(
        std::system(
            ("espeak-ng -v en -m -w '" + path("theirs.wav") + "' '" + document + "'").c_str()),
        0);
    EXPECT_NEAR(seconds(path("ours.wav")), seconds(path("theirs.wav")), 0.005) << document;
  }
}

// -p and --pitch-range as espeak-ng's -p and the pitch range of its SSML: the same pitch, and
// within a few hundredths the same length.
TEST_F(ZqvSayCli, PitchAndItsRangeAsInEspeak) {
  const std::string text = "The quick brown fox jumps over the lazy dog.";
  std::vector<std::vector<short>> sounds;
  for (const char* pitch : {"0", "50", "100"}) {
    ASSERT_EQ(say({"-v", "en", "-p", pitch, "-o", path("ours.wav"), text}).exitCode, 0);
    ASSERT_EQ(std::system(("espeak-ng -v en -p " + std::string(pitch) + " -w '" +
                           path("theirs.wav") + "' '" + text + "'")
                              .c_str()),
              0);
    EXPECT_NEAR(roughFrequency(path("ours.wav")), roughFrequency(path("theirs.wav")), 10) << pitch;
    EXPECT_NEAR(seconds(path("ours.wav")), seconds(path("theirs.wav")),
                0.02 * seconds(path("theirs.wav")))
        << pitch;
    sounds.push_back(samples(path("ours.wav")));
  }
  EXPECT_NE(sounds[0], sounds[1]);
  EXPECT_NE(sounds[1], sounds[2]);
  // A flat voice and a lively one differ; words keep their positions in the user's text.
  ASSERT_EQ(say({"-v", "en", "--pitch-range=0", "-o", path("flat.wav"), text}).exitCode, 0);
  ASSERT_EQ(say({"-v", "en", "--pitch-range=100", "-o", path("lively.wav"), text}).exitCode, 0);
  EXPECT_NE(samples(path("flat.wav")), samples(path("lively.wav")));
  const ChildResult events = say({"-p", "70", "--pitch-range", "20", "--events", "Hi there"});
  EXPECT_NE(events.out.find(R"("Position":0,"Length":2,"word":"Hi")"), std::string::npos)
      << events.out;
  EXPECT_NE(events.out.find(R"("Position":3,"Length":5,"word":"there")"), std::string::npos)
      << events.out;
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"-p", "101", "x"},
                                              {"-p", "-1", "x"},
                                              {"-p", "5.5", "x"},
                                              {"--pitch-range=200", "x"}}) {
    const ChildResult result = say(bad);
    EXPECT_EQ(result.exitCode, 1) << bad[0];
    EXPECT_NE(result.err.find("must be a whole number from 0 to 100"), std::string::npos)
        << result.err;
  }
  const ChildResult ssml = say({"-p", "70", "<speak>Hi</speak>"});
  EXPECT_EQ(ssml.exitCode, 1);
  EXPECT_NE(ssml.err.find("do not go with an SSML text"), std::string::npos) << ssml.err;
}

// The words of --events, as "Position:Length:word".
std::vector<std::string> spokenWords(const std::string& events) {
  std::vector<std::string> words;
  std::regex word(R"re("Position":(\d+),"Length":(\d+),"word":"([^"]*)")re");
  for (auto it = std::sregex_iterator(events.begin(), events.end(), word);
       it != std::sregex_iterator(); ++it) {
    words.push_back((*it)[1].str() + ":" + (*it)[2].str() + ":" + (*it)[3].str());
  }
  return words;
}

// --literal speaks every word of a text that holds double brackets (wiki text, code, logs) and
// no command in it, with positions in the text as given; without it the brackets are commands.
TEST_F(ZqvSayCli, LiteralTextSpeaksWhatLooksLikeCommands) {
  const std::string text = "See [[Main Page]] and m[[1]] now";
  const ChildResult literal = say({"--literal", "--events", "-o", path("events.wav"), text});
  ASSERT_EQ(literal.exitCode, 0) << literal.err;
  EXPECT_EQ(literal.out.find("didEncounterErrorAtIndex"), std::string::npos) << literal.out;
  EXPECT_EQ(spokenWords(literal.out),
            (std::vector<std::string>{"0:3:See", "6:4:Main", "11:4:Page", "18:3:and", "22:1:m",
                                      "25:1:1", "29:3:now"}));
  const ChildResult commands = say({"--events", "-o", path("events.wav"), text});
  EXPECT_NE(commands.out.find("\"message\":\"unknown command\""), std::string::npos);
  EXPECT_EQ(spokenWords(commands.out),
            (std::vector<std::string>{"0:3:See", "18:3:and", "22:1:m", "29:3:now"}));
  // Commands that would change the voice, markup and the delimiter command itself are words.
  const ChildResult tricky = say({"--literal", "--events", "-o", path("events.wav"),
                                  "[[rate 90]] <b>x</b> [[dlim < >]] <slnc 9> ]] done"});
  for (const char* word : {"rate", "90", "dlim", "slnc", "done"}) {
    EXPECT_NE(tricky.out.find("\"word\":\"" + std::string(word) + "\""), std::string::npos)
        << word << tricky.out;
  }
  EXPECT_EQ(tricky.out.find("didEncounterErrorAtIndex"), std::string::npos);
  const ChildResult ssml =
      say({"--literal", "--events", "-o", path("events.wav"), "<speak>Hi</speak>"});
  EXPECT_EQ(spokenWords(ssml.out).front(), "0:1:<") << ssml.out;
  // A render speaks the bracketed words (espeak-ng pauses at brackets, as it does at other
  // punctuation), and -i shows the text as given.
  ASSERT_EQ(say({"--literal", "-o", path("literal.wav"), text}).exitCode, 0);
  ASSERT_EQ(say({"-o", path("commands.wav"), text}).exitCode, 0);
  EXPECT_GT(seconds(path("literal.wav")), seconds(path("commands.wav")) + 0.5);
  const ChildResult shown = say({"--literal", "-i", text});
  EXPECT_EQ(shown.out, text + "\n");
}

// SSML on the command line: a document, with or without an XML declaration, and with --ssml
// the content of one; markup is never read aloud.
TEST_F(ZqvSayCli, SsmlDocumentsAndContentWithSsml) {
  const std::string declared =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<speak version=\"1.0\">Hello "
      "<break time=\"1s\"/> world</speak>";
  const ChildResult document = say({"--events", "-o", path("a.wav"), declared});
  ASSERT_EQ(document.exitCode, 0) << document.err;
  EXPECT_EQ(spokenWords(document.out),
            (std::vector<std::string>{std::to_string(declared.find("Hello")) + ":5:Hello",
                                      std::to_string(declared.find("world")) + ":5:world"}));
  const ChildResult content =
      say({"--ssml", "--events", "-o", path("b.wav"), "Hello <break time=\"1s\"/> world"});
  ASSERT_EQ(content.exitCode, 0) << content.err;
  EXPECT_EQ(spokenWords(content.out), (std::vector<std::string>{"0:5:Hello", "25:5:world"}));
  EXPECT_NEAR(seconds(path("a.wav")), seconds(path("b.wav")), 0.01);
  ASSERT_EQ(say({"-o", path("c.wav"), "Hello world"}).exitCode, 0);
  EXPECT_GT(seconds(path("b.wav")), seconds(path("c.wav")) + 0.9) << "the break is a second";
  // --ssml leaves a whole document as it is.
  const ChildResult forced = say({"--ssml", "--events", "-o", path("d.wav"), declared});
  EXPECT_EQ(spokenWords(forced.out), spokenWords(document.out));
  const ChildResult both = say({"--ssml", "--literal", "x"});
  EXPECT_EQ(both.exitCode, 1);
  EXPECT_NE(both.err.find("choose one"), std::string::npos) << both.err;
}

// The time of the event of `word` in --events output, or -1.
double eventTime(const std::string& events, const std::string& word) {
  std::smatch match;
  const std::regex line(
      "\\{\"t\":([0-9.]+),(\"audio\":[0-9.]+,)?\"event\":\"willSpeakWord\"[^\\n]*"
      "\"word\":\"" +
      word + "\"");
  return std::regex_search(events, match, line) ? std::stod(match[1]) : -1;
}

// Spoken aloud from a pipe, each line is spoken as it arrives, behind the one before: a slow
// writer is heard line by line, not once it has finished. Renders still read everything first.
TEST_F(ZqvSayCli, LinesFromAPipeAreSpokenAsTheyArrive) {
  const std::string slowWriter = "(echo first words; sleep 3; echo second) | '" + kProgram + "' ";
  const ChildResult aloud = runChild("/bin/sh", {"-c", slowWriter + "--events"}, quiet());
  ASSERT_EQ(aloud.exitCode, 0) << aloud.err;
  const double first = eventTime(aloud.out, "first"), second = eventTime(aloud.out, "second");
  ASSERT_GE(first, 0) << aloud.out;
  EXPECT_LT(first, 2.0) << "the first line waited for the second";
  EXPECT_GE(second, 2.5) << "the second line was spoken before it was written";
  EXPECT_GT(second, eventTime(aloud.out, "words")) << aloud.out;
  // Paragraphs: lines up to a blank one are spoken together, positions counting from the
  // paragraph's start.
  const ChildResult paragraphs = runChild(
      "/bin/sh", {"-c", "printf 'a b\\nc\\n\\n\\nd\\n' | '" + kProgram + "' --paragraphs --events"},
      quiet());
  EXPECT_EQ(spokenWords(paragraphs.out),
            (std::vector<std::string>{"0:1:a", "2:1:b", "4:1:c", "0:1:d"}));
  const ChildResult lines = runChild(
      "/bin/sh", {"-c", "printf 'a b\\nc\\n\\n\\nd\\n' | '" + kProgram + "' --events"}, quiet());
  EXPECT_EQ(spokenWords(lines.out), (std::vector<std::string>{"0:1:a", "2:1:b", "0:1:c", "0:1:d"}));
  // -i shows each line as it is spoken.
  const ChildResult shown =
      runChild("/bin/sh", {"-c", "printf 'one\\ntwo\\n' | '" + kProgram + "' -i"}, quiet());
  EXPECT_EQ(shown.out, "one\ntwo\n");
  // A render reads the whole input first: one text, positions counting from its start.
  const ChildResult render =
      runChild("/bin/sh",
               {"-c", "printf 'a\\nb\\n' | '" + kProgram + "' --events -o '" + path("r.wav") + "'"},
               quiet());
  EXPECT_EQ(spokenWords(render.out), (std::vector<std::string>{"0:1:a", "2:1:b"}));
  // Ctrl-C while waiting for the next line of an input that stays open ends at once, with 130.
  ChildOptions open = quiet();
  open.input = "hi\n";
  open.closeInput = false;
  open.interruptWhen = [](const std::string& out) { return out == "hi\n"; };
  open.timeout = std::chrono::seconds(20);
  const ChildResult waiting = say({"-i"}, open);
  EXPECT_EQ(waiting.exitCode, 130) << waiting.err;
  EXPECT_EQ(waiting.out, "hi\n");
}

// What a shell command prints on standard output.
std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// zqv-say -i --progress in a terminal emulator (tmux, with a server of the test's own), at
// several widths and a height small enough to scroll: while it speaks, exactly one word is
// highlighted and the bar has a line of its own below the text; at the end the screen holds
// the whole text, wrapped at words, with no highlight and no bar left behind.
TEST_F(ZqvSayCli, InteractiveDisplayNeverTanglesInATerminal) {
  const std::string text =
      "One two three four five six seven eight nine ten eleven twelve thirteen fourteen "
      "fifteen sixteen seventeen eighteen nineteen twenty twenty-one twenty-two.";
  const std::string tmux = "tmux -L zqv-say-test-" + std::to_string(getpid()) + " ";
  // A session that lasts the whole test keeps the server up between the sessions below: a server
  // whose last session ended exits, and a new session asked for meanwhile reaches the exiting
  // server and fails with "server exited unexpectedly".
  ASSERT_EQ(std::system((tmux + "new-session -d -s keep 'sleep 600'").c_str()), 0);
  for (const int width : {20, 40, 80}) {
    SCOPED_TRACE(width);
    const std::string session = "w" + std::to_string(width);
    const std::string command = "ZQV_AUDIO_SINK=null '" + kProgram + "' -i --progress '" + text +
                                "'; echo; echo EXIT=$?; sleep 60";
    ASSERT_EQ(std::system((tmux + "new-session -d -s " + session + " -x " + std::to_string(width) +
                           " -y 5 \"" + command + "\"")
                              .c_str()),
              0);
    const std::string capture = tmux + "capture-pane -t " + session + " -p ";
    // While it speaks.
    std::string during;
    for (int i = 0; i < 100 && count(during, "\033[7m") == 0; ++i) {
      usleep(50000);
      during = shellOutput(capture + "-e");
    }
    usleep(700000);
    during = shellOutput(capture + "-e");
    EXPECT_EQ(count(during, "\033[7m"), 1u) << during;
    const std::vector<std::string> rows = lines(shellOutput(capture));
    std::size_t barRow = rows.size(), wordRow = rows.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].rfind("[#", 0) == 0 || rows[r].rfind("[-", 0) == 0) barRow = r;
      EXPECT_LE(rows[r].size(), static_cast<std::size_t>(width)) << rows[r];
    }
    const std::vector<std::string> escapedRows = lines(during);
    for (std::size_t r = 0; r < escapedRows.size(); ++r) {
      if (escapedRows[r].find("\033[7m") != std::string::npos) wordRow = r;
    }
    EXPECT_LT(barRow, rows.size()) << during;
    EXPECT_EQ(barRow, wordRow + 1) << during;
    // At the end: the whole text, scrolled-off lines included.
    std::string after;
    for (int i = 0; i < 300 && after.find("EXIT=") == std::string::npos; ++i) {
      usleep(50000);
      after = shellOutput(capture + "-e -S -");
    }
    EXPECT_NE(after.find("EXIT=0"), std::string::npos) << after;
    EXPECT_EQ(after.find("\033[7m"), std::string::npos) << after;
    EXPECT_EQ(after.find("[#"), std::string::npos) << after;
    std::string joined;
    for (const auto& row : lines(shellOutput(capture + "-S -"))) {
      if (row.empty() || row.rfind("EXIT=", 0) == 0) continue;
      EXPECT_LE(row.size(), static_cast<std::size_t>(width)) << row;
      EXPECT_NE(row.front(), ' ') << "a wrapped line begins with a space: " << row;
      joined += (joined.empty() ? "" : " ") + row;
    }
    EXPECT_EQ(joined, text);
    std::system((tmux + "kill-session -t " + session).c_str());
  }
  // NO_COLOR and --color=never: the text as it is spoken, without escape sequences.
  for (const std::string& how :
       {std::string("NO_COLOR=1 '") + kProgram + "' -i", "'" + kProgram + "' --color=never -i"}) {
    const std::string command = "ZQV_AUDIO_SINK=null " + how + " 'Plain words here'; sleep 60";
    ASSERT_EQ(
        std::system((tmux + "new-session -d -s plain -x 40 -y 5 \"" + command + "\"").c_str()), 0);
    std::string screen;
    for (int i = 0; i < 100 && screen.find("here") == std::string::npos; ++i) {
      usleep(50000);
      screen = shellOutput(tmux + "capture-pane -t plain -p -e");
    }
    EXPECT_EQ(screen.find("\033[7m"), std::string::npos) << how << screen;
    EXPECT_NE(screen.find("Plain words here"), std::string::npos) << how << screen;
    std::system((tmux + "kill-session -t plain").c_str());
  }
  std::system((tmux + "kill-server 2>/dev/null").c_str());
}

// -a against a sound server of the test's own with two sinks: the list is the server's, and
// speech plays on the sink named by its name or description, by -a or by the setting that the
// synthesizer class reads for any host program.
TEST_F(ZqvSayCli, AudioDevicesAreTheSoundServersSinks) {
  zqv::audio::test::PrivateSoundServer sound;
  std::string why;
  if (!sound.start(&why)) GTEST_SKIP() << "no sound server could be started: " << why;
  const std::string client = "PULSE_SERVER=" + sound.serverAddress() + " ";
  ASSERT_EQ(std::system((client + "pactl load-module module-null-sink sink_name=zqv_second "
                                  "sink_properties=device.description=Second-Speaker >/dev/null")
                            .c_str()),
            0);
  ChildOptions options;
  options.environment["PULSE_SERVER"] = sound.serverAddress();
  options.environment["ZQV_AUDIO_SINK"] = "";

  const ChildResult list = say({"-a", "?"}, options);
  ASSERT_EQ(list.exitCode, 0) << list.err;
  std::vector<std::string> names;
  for (const auto& row : lines(list.out)) names.push_back(row.substr(0, row.find(' ')));
  std::vector<std::string> serverNames;
  for (const auto& row : lines(shellOutput(client + "pactl list short sinks"))) {
    std::istringstream fields(row);
    std::string index, name;
    fields >> index >> name;
    serverNames.push_back(name);
  }
  serverNames.push_back("null");
  EXPECT_EQ(names, serverNames) << list.out;
  EXPECT_NE(list.out.find("zqv_second  Second-Speaker\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("zqv_null    Null Output (default)\n"), std::string::npos) << list.out;
  EXPECT_EQ(say({"--audio-device=?"}, options).out, list.out);

  // While it speaks, the server shows its stream on the sink that was named.
  const std::string secondIndex =
      shellOutput(client + "pactl list short sinks | awk '$2 == \"zqv_second\" {print $1}'");
  ASSERT_FALSE(secondIndex.empty());
  for (const auto& [how, value] : std::vector<std::pair<std::string, std::string>>{
           {"-a", "second-speaker"}, {"-a", "zqv_second"}, {"ZQV_AUDIO_SINK", "SECOND"}}) {
    ChildOptions named = options;
    std::vector<std::string> arguments = {"--events", "One two three."};
    if (how == "-a") {
      arguments.insert(arguments.begin(), {"-a", value});
    } else {
      named.environment["ZQV_AUDIO_SINK"] = value;
    }
    std::string streams;
    named.interruptWhen = [&](const std::string& out) {
      if (streams.empty() && out.find("willSpeakWord") != std::string::npos) {
        streams = shellOutput(client + "pactl list short sink-inputs");
      }
      return false;
    };
    const ChildResult result = say(arguments, named);
    EXPECT_EQ(result.exitCode, 0) << how << " " << value << result.err;
    std::istringstream fields(streams);
    std::string input, sink;
    fields >> input >> sink;
    EXPECT_EQ(sink + "\n", secondIndex) << how << " " << value << ": " << streams;
  }

  const struct {
    std::vector<std::string> arguments;
    int exitCode;
    std::string message;
  } refused[] = {
      {{"-a", "third", "hi"},
       1,
       "-a names an unknown audio sink \"third\" (known sinks: \"pulse\", \"null\" and the "
       "sound server's \"zqv_null\", \"zqv_second\"); zqv-say -a '?' lists the audio devices"},
      {{"-a", "zqv", "hi"}, 1, "-a names the audio sink \"zqv\", which more than one sink"},
      {{"-a", "null", "-o", path("a.wav"), "hi"},
       1,
       "-a chooses where speech is heard; a render into a file plays nothing"},
      {{"-a", "null", "--phonemes", "hi"},
       1,
       "-a chooses where speech is heard; --phonemes speaks nothing"},
      {{"-a", "?", "hi"}, 1, "-a '?' lists the audio devices; it takes no text"},
      {{"-a", "", "hi"}, 1, "-a needs the name of an audio device"},
  };
  for (const auto& c : refused) {
    const ChildResult result = say(c.arguments, options);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.message << result.err;
    EXPECT_NE(result.err.find("zqv-say: " + c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(path("a.wav")));
  }

  // The silent sink needs no server; without one the list holds only it, and a sink of the
  // server is a failure to speak, not a mistake of usage.
  sound.stop();
  EXPECT_EQ(say({"-a", "null", "hi"}, options).exitCode, 0);
  const ChildResult alone = say({"-a", "?"}, options);
  EXPECT_EQ(alone.exitCode, 0);
  EXPECT_EQ(alone.out.rfind("null  silent", 0), 0u) << alone.out;
  EXPECT_NE(alone.err.find("no sound server answers"), std::string::npos) << alone.err;
  const ChildResult gone = say({"-a", "second", "hi"}, options);
  EXPECT_EQ(gone.exitCode, 2);
  EXPECT_NE(gone.err.find("the sound server, which may have it, does not answer"),
            std::string::npos)
      << gone.err;
}

// The same under a terminal emulator that is given everything zqv-say writes (pyte, in
// pseudo-terminals of three widths and five lines): the screen is checked after every escape
// sequence and line break, so a state that lasts only between two writes counts too. A text of
// short words, and one with a word longer than a line and words without spaces between them.
TEST_F(ZqvSayCli, InteractiveDisplayHoldsAtEveryStepOfItsOutput) {
  const std::string script =
      std::string(ZQV_SOURCE_DIR) + "/tests/tools/zqv-say/terminal_display.py";
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import pyte' 2>/dev/null"), 0)
      << "the terminal emulator is missing: scripts/setup.sh installs python3-pyte";
  for (const std::string text :
       {"One two three four five six seven eight nine ten eleven twelve thirteen fourteen "
        "fifteen sixteen seventeen eighteen nineteen twenty twenty-one twenty-two.",
        "Words with Supercalifragilisticexpialidocious inside, and 日本語のテキスト too, then "
        "more words to end."}) {
    const ChildResult result =
        runChild("/usr/bin/python3", {script, kProgram, "5", text, "20", "40", "80"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> report = lines(result.out);
    std::size_t runs = 0;
    for (const std::string& line : report) {
      EXPECT_EQ(line.rfind("problem: ", 0), std::string::npos) << text << "\n" << line;
      std::smatch match;
      if (!std::regex_match(
              line, match,
              std::regex(R"(width=(\d+) exit=(\d+) checks=(\d+) bar=(\d) below=(\d))"))) {
        continue;
      }
      ++runs;
      SCOPED_TRACE("width " + match[1].str());
      EXPECT_EQ(match[2], "0");
      EXPECT_GT(std::stoi(match[3]), 200) << "too few steps to have seen the words one by one";
      EXPECT_EQ(match[4], "1") << "the bar was never shown";
      EXPECT_EQ(match[5], "1") << "the bar was never seen below the highlighted word";
    }
    EXPECT_EQ(runs, 3u) << result.out;
  }
}

// Without a terminal the progress bar writes one line, when speaking ends.
TEST_F(ZqvSayCli, ProgressWithoutATerminalIsOneFinalLine) {
  const ChildResult result = say({"--progress", "-o", path("p.wav"), "One two three four."});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::vector<std::string> bars;
  for (const auto& line : lines(result.err)) {
    if (line.rfind("[", 0) == 0) bars.push_back(line);
  }
  ASSERT_EQ(bars.size(), 1u) << result.err;
  EXPECT_NE(bars[0].find("[####################] 4/4 words"), std::string::npos) << bars[0];
  const ChildResult color = say({"--color", "never", "x"});
  EXPECT_EQ(color.exitCode, 1);
  EXPECT_NE(color.err.find("--color=never"), std::string::npos) << color.err;
  EXPECT_NE(say({"--color=sometimes", "x"}).err.find("--color takes auto, always or never"),
            std::string::npos);
}

TEST_F(ZqvSayCli, UsageErrorsSayWhatWasWrong) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--voices", "json"}, "--voices takes its value after '=': --voices=json"},
      {{"--voices", "text"}, "--voices takes its value after '=': --voices=text"},
      {{"--progress=yes", "hi"}, "--progress takes no value"},
      {{"--interactive=bold", "hi"}, "--interactive takes no value"},
      {{"--help=me"}, "--help takes no value"},
      {{"--vo=1", "hi"}, "ambiguous option --vo (--voice, --voices, --volume)"},
      {{"--nonesuch", "hi"}, "unknown option --nonesuch"},
      {{"-x", "hi"}, "unknown option -x"},
      {{"-v"}, "-v needs a value"},
      {{"--voice"}, "--voice needs a value"},
      {{"-v", "?", "de", "fr"}, "the voice list takes one language"},
      {{"--voices=de", "fr"}, "the voice list takes one language"},
      {{"--voices=no such"}, "--voices takes text, json or a language, not 'no such'"},
      {{"-v", "nonesuch", "hi"}, "unknown voice 'nonesuch'"},
  };
  for (const auto& c : cases) {
    const ChildResult result = say(c.arguments);
    EXPECT_EQ(result.exitCode, 1) << c.arguments[0] << "\n" << result.err;
    EXPECT_NE(result.err.find("zqv-say: " + c.message), std::string::npos) << c.message << "\n"
                                                                           << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

// Each option of espeak-ng and spd-say that zqv-say does not take meets zqv-say's way of doing
// the same, or the news that it has no such thing; where the two programs give a letter two
// meanings, the value tells them apart, and both are named when it cannot. zqv-say's own
// options keep their meaning. Every one is bad usage: status 1 and the pointer to --help.
TEST_F(ZqvSayCli, OptionsOfEspeakAndSpdSayMeetAHint) {
  const struct {
    std::vector<std::string> arguments;
    std::string hint;  // a part of what follows "unknown option NAME; "
  } cases[] = {
      // espeak-ng
      {{"-s", "250", "hi"}, "for the rate use -r 250 (espeak-ng's -s 250)"},
      {{"-s250", "hi"}, "for the rate use -r 250 (espeak-ng's -s 250)"},
      {{"-w", "out.wav", "hi"}, "to write a file use -o out.wav (espeak-ng's -w out.wav)"},
      {{"-x", "hi"},
       "for the phonemes use --phonemes (espeak-ng's -x); for SSML use --ssml (spd-say's -x)"},
      {{"-X", "hi"}, "for the phonemes use --phonemes; zqv-say has no translation trace"},
      {{"--ipa", "hi"}, "for IPA use --phonemes=ipa (espeak-ng's --ipa)"},
      {{"-m", "<speak>hi</speak>"}, "for SSML use --ssml, or begin the text with <speak>"},
      {{"-q", "-x", "hi"}, "--phonemes prints the phonemes and speaks nothing (espeak-ng's -q)"},
      {{"--stdin"}, "standard input needs no option"},
      {{"--punct=,.", "hi"}, "zqv-say does not speak the names of punctuation marks"},
      {{"-k", "20", "hi"}, "zqv-say does not mark capital letters (espeak-ng's -k 20)"},
      {{"-g", "10", "hi"}, "zqv-say has no word gap; [[slnc MS]] in the text pauses"},
      {{"-z", "hi"}, "zqv-say has no setting for the pause at the end of the text"},
      {{"-l", "80", "hi"},
       "zqv-say has no line length; --paragraphs speaks standard input a paragraph at a time "
       "(espeak-ng's -l 80)"},
      {{"-b", "1", "hi"}, "zqv-say reads UTF-8 only"},
      {{"-d", "pulse", "hi"}, "for the audio device use -a pulse (espeak-ng's -d pulse)"},
      {{"--phonout=p.txt", "hi"}, "--phonemes prints to standard output: add > p.txt"},
      {{"--compile=en"}, "zqv-say speaks with the voices installed and builds no voice data"},
      // spd-say
      {{"-t", "female1", "hi"},
       "for a voice type use a voice and its variant: -v en+f2 "
       "(spd-say's -t female1)"},
      {{"--voice-type=male2", "hi"}, "-v en+m2 (spd-say's --voice-type=male2)"},
      {{"-t", "child_female", "hi"}, "zqv-say has no child voices"},
      {{"-l", "de", "hi"}, "for the language use a voice: -v de (spd-say's -l de)"},
      {{"--language", "fr", "hi"}, "-v fr (spd-say's --language=fr)"},
      {{"-y", "en-gb", "hi"}, "for a voice use -v en-gb (spd-say's -y en-gb)"},
      {{"-L"}, "for the voices use -v '?' or --voices (spd-say's -L)"},
      {{"-R", "20", "hi"}, "for the pitch range use --pitch-range=20 (spd-say's -R 20)"},
      {{"-m", "all", "hi"},
       "zqv-say does not speak the names of punctuation marks (spd-say's -m all)"},
      {{"-s", "hi"}, "to spell, put [[char LTRL]] before the text"},
      {{"-c", "a"}, "zqv-say '[[char LTRL]]a' (spd-say's -c a)"},
      {{"-k", "ctrl", "hi"},
       "zqv-say has no key names; give it the text to say (spd-say's -k ctrl)"},
      {{"-w", "hi"},
       "to write a file use -o hi (espeak-ng's -w hi); zqv-say always waits until the text is "
       "spoken (spd-say's -w)"},
      {{"-S"}, "zqv-say stops only itself"},
      {{"-C"}, "zqv-say stops only itself"},
      {{"-e", "hi"}, "zqv-say has no pipe mode; -i prints the text as it is spoken"},
      {{"-O"}, "has no output modules (spd-say's -O)"},
      {{"--output-module", "espeak-ng", "hi"}, "has no output modules"},
      {{"-P", "important", "hi"}, "has no message priorities (spd-say's -P important)"},
      {{"-N", "app", "hi"}, "needs no application or connection name"},
      {{"-I", "bell", "hi"}, "zqv-say plays no sound icons"},
      // After zqv-say's own options, in a cluster and past their values.
      {{"-o", "x.wav", "-s", "200", "hi"}, "for the rate use -r 200"},
      {{"-iy", "voice", "hi"}, "for a voice use -v voice"},
  };
  for (const auto& c : cases) {
    const ChildResult result = say(c.arguments);
    EXPECT_EQ(result.exitCode, 1) << c.arguments[0];
    const auto lines = zqvtest::lines(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[0].rfind("zqv-say: unknown option ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.hint), std::string::npos) << c.hint << "\n" << lines[0];
    EXPECT_EQ(lines[1], "Try 'zqv-say --help' for more information.");
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  // An option that neither program has is only unknown.
  EXPECT_EQ(lines(say({"-j", "hi"}).err).at(0), "zqv-say: unknown option -j");
  // espeak-ng's amplitude meets zqv-say's -a, an audio device: a number is told the volume,
  // aloud (bad usage where a sound server answers that it has no such sink, a failure where
  // none answers) and where -a does not belong.
  for (const auto& [arguments, hint] :
       {std::pair<std::vector<std::string>, std::string>{
            {"-a", "75", "hi"}, "; for the volume use --volume=0.75 (espeak-ng's -a 75)"},
        {{"-a", "150", "-o", path("x.wav"), "hi"},
         "; for the volume use --volume=1, the loudest (espeak-ng's -a 100)"},
        {{"-a", "5", "--phonemes", "hi"},
         "; for the volume use --volume=0.05 (espeak-ng's -a 5)"}}) {
    const ChildResult result = say(arguments);
    EXPECT_NE(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find(hint + "\n"), std::string::npos) << result.err;
  }
  // spd-say's -v, its version.
  EXPECT_NE(say({"-v"}).err.find("-v needs a value: a voice (-v '?' lists them; --version: the "
                                 "version)"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(path("x.wav")));
}

// Text typed on a terminal: one line on standard error says that zqv-say reads until Ctrl-D,
// aloud and for a render; a text given otherwise gets none.
TEST_F(ZqvSayCli, StandardInputOnATerminalSaysHowItEnds) {
  // Runs zqv-say with a pseudo-terminal as standard input, types a line and Ctrl-D, and prints
  // its status and then its standard error.
  const std::string typing =
      "import os, subprocess, sys, time\n"
      "master, slave = os.openpty()\n"
      "p = subprocess.Popen(sys.argv[1:], stdin=slave, stdout=subprocess.DEVNULL,\n"
      "                     stderr=subprocess.PIPE)\n"
      "os.close(slave)\n"
      "os.write(master, b'Hello there.\\n')\n"
      "time.sleep(0.2)\n"
      "os.write(master, b'\\x04')\n"
      "err = p.communicate(timeout=100)[1]\n"
      "print(p.returncode)\n"
      "sys.stdout.write(err.decode())\n";
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> said;  // standard error, line by line
  } cases[] = {
      {{},
       {"zqv-say: reading the text from the terminal until Ctrl-D; each line is spoken as it "
        "is typed"}},
      {{"-f", "-", "--phonemes"}, {"zqv-say: reading the text from the terminal until Ctrl-D"}},
      {{"-o", path("typed.wav")},
       {"zqv-say: reading the text from the terminal until Ctrl-D",
        "zqv-say: wrote " + path("typed.wav") + " (WAV, "}},
      {{"Given", "text."}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"-c", typing, kProgram};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ChildResult result = runChild("/usr/bin/python3", arguments, quiet());
    const auto said = lines(result.out);
    ASSERT_EQ(said.size(), c.said.size() + 1) << result.out << result.err;
    EXPECT_EQ(said[0], "0");
    for (std::size_t i = 0; i < c.said.size(); ++i) {
      EXPECT_EQ(said[i + 1].substr(0, c.said[i].size()), c.said[i]);
    }
  }
  EXPECT_GT(zqv::test::readSoundFile(path("typed.wav")).seconds(), 0.5);
}

// The help is a summary that fits an 80-column terminal; everything it names is in the manual.
TEST_F(ZqvSayCli, HelpIsShortFitsEightyColumnsAndAgreesWithTheManual) {
  const ChildResult help = say({"--help"});
  ASSERT_EQ(help.exitCode, 0);
  const auto helpLines = lines(help.out);
  EXPECT_LE(helpLines.size(), 40u);
  for (const auto& line : helpLines) EXPECT_LE(line.size(), 80u) << line;
  std::ifstream manFile(std::string(ZQV_SOURCE_DIR) + "/docs/zqv-say.1");
  std::string man((std::istreambuf_iterator<char>(manFile)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(man.empty());
  // Every long option of the help is described in the manual ("\-\-voice" in roff).
  std::regex longOption(R"(--([a-z][a-z-]*))");
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), longOption);
       it != std::sregex_iterator(); ++it) {
    std::string roff = "\\-\\-";
    for (char c : (*it)[1].str()) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(man.find(roff), std::string::npos) << (*it)[0];
  }
  // Every exit status is documented in both.
  for (const char* status : {"0", "1", "2", "129", "130", "143"}) {
    EXPECT_NE(man.find(std::string(".B ") + status + "\n"), std::string::npos) << status;
    EXPECT_NE(help.out.find(std::string(" ") + status + " "), std::string::npos) << status;
  }
}

TEST_F(ZqvSayCli, HangUpStopsSpeakingWithStatus129) {
  const std::string command = "'" + kProgram +
                              "' 'One sentence that takes a few seconds to say aloud, at the "
                              "least three of them.' & sleep 0.5; kill -HUP $!; wait $!; echo $?";
  const ChildResult result = runChild("/bin/sh", {"-c", command}, quiet());
  EXPECT_EQ(result.out, "129\n") << result.err;
}

// What the documents show as examples, in the order they show them.
std::vector<std::string> documentedExamples() {
  auto read = [](const std::string& name) {
    std::ifstream file(std::string(ZQV_SOURCE_DIR) + "/" + name);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  std::vector<std::string> examples;
  // The README's section on zqv-say and docs/zqv-say.md: every command line in a sh block.
  for (const auto& [name, sectionStart] :
       {std::pair<std::string, std::string>{"README.md", "## zqv-say"}, {"docs/zqv-say.md", ""}}) {
    const std::string text = read(name);
    const auto from = text.find(sectionStart);
    EXPECT_NE(from, std::string::npos) << name;
    const auto to = text.find("\n## ", from + 1);
    bool inBlock = false;
    for (std::string line : lines(text.substr(from, to == std::string::npos ? to : to - from))) {
      if (line.rfind("```", 0) == 0) {
        inBlock = line == "```sh";
        continue;
      }
      if (!inBlock || line.empty() || line[0] == '#' || line.rfind("scripts/", 0) == 0) continue;
      examples.push_back(name + ": " + line);
    }
  }
  // The manual's EXAMPLES: one ".B" line after each ".TP".
  const std::string man = read("docs/zqv-say.1");
  const auto section = man.find(".SH EXAMPLES");
  EXPECT_NE(section, std::string::npos);
  bool tagged = false;
  for (std::string line : lines(man.substr(section, man.find("\n.SH", section + 1) - section))) {
    if (tagged && line.rfind(".B ", 0) == 0) {
      std::string command;
      for (std::size_t i = 3; i < line.size(); ++i) {
        if (line.compare(i, 2, "\\-") == 0) {
          command += '-';
          ++i;
        } else if (line.compare(i, 4, "\\(aq") == 0) {
          command += '\'';
          i += 3;
        } else if (line.compare(i, 4, "\\(dq") == 0) {
          command += '"';
          i += 3;
        } else {
          command += line[i];
        }
      }
      examples.push_back("zqv-say.1: " + command);
    }
    tagged = line == ".TP";
  }
  // The help's examples.
  const std::string help = say({"--help"}).out;
  const auto start = help.find("Examples:\n");
  EXPECT_NE(start, std::string::npos);
  for (const auto& line : lines(help.substr(start + 10, help.find("\n\n", start) - start - 10))) {
    examples.push_back("--help: " + line.substr(line.find_first_not_of(' ')));
  }
  return examples;
}

// The figures that the README, docs/zqv-say.md and the manual show come from this test's runs,
// which it prints: the closing line of the sample render (its length of audio; the time it
// took is the machine's), and the --events samples (every field but the clock's "t"). Where
// zqv-say changes what it writes, this test says so, and the documents take the new figures.
TEST_F(ZqvSayCli, DocumentedFiguresComeFromRuns) {
  auto read = [](const std::string& name) {
    std::ifstream file(std::string(ZQV_SOURCE_DIR) + "/" + name);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  // The README's section on zqv-say, and the other two whole.
  std::string readme = read("README.md");
  readme = readme.substr(readme.find("## zqv-say"));
  readme = readme.substr(0, readme.find("\n## ", 1));
  const std::string markdown = read("docs/zqv-say.md");
  std::string manual = read("docs/zqv-say.1");

  // The sample render, as the documents give it, in a folder of its own.
  fs::create_directories(dir_ / "samples");
  fs::create_directories(dir_ / "out");
  fs::copy_file(std::string(ZQV_SOURCE_DIR) + "/samples/hello.txt", dir_ / "samples/hello.txt");
  const ChildResult sample =
      runChild("/bin/sh", {"-c", "cd '" + dir_.string() + "' && '" + kProgram +
                                     "' -f samples/hello.txt -o out/hello.wav"});
  ASSERT_EQ(sample.exitCode, 0) << sample.err;
  std::printf("sample render: %s", sample.err.c_str());
  std::smatch ran;
  ASSERT_TRUE(std::regex_search(sample.err, ran,
                                std::regex(R"(zqv-say: wrote out/hello.wav \(WAV, [0-9.]+ s of audio\))")));
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"README.md", readme},
                                   {"docs/zqv-say.md", markdown}}) {
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(text, shown, std::regex(R"(# (zqv-say: wrote out/hello.wav [^\n]*))")))
        << name;
    EXPECT_EQ(shown[1].str().substr(0, ran[0].length()), ran[0].str()) << name;
  }

  // The events: each line shown is one that the run printed, but for "t".
  auto withoutClock = [](const std::string& line) {
    return std::regex_replace(line, std::regex(R"(^\{"t":[0-9.]+,)"), "{");
  };
  auto eventsOf = [&](const std::string& text) {
    const ChildResult events = say({"--events", text});
    EXPECT_EQ(events.exitCode, 0) << events.err;
    std::printf("zqv-say --events '%s':\n%s", text.c_str(), events.out.c_str());
    std::vector<std::string> found;
    for (const auto& line : lines(events.out)) found.push_back(withoutClock(line));
    return found;
  };
  auto expectShown = [&](const std::string& name, const std::vector<std::string>& shown,
                         const std::vector<std::string>& printed) {
    EXPECT_GE(shown.size(), 4u) << name;
    for (const std::string& line : shown) {
      EXPECT_NE(std::find(printed.begin(), printed.end(), withoutClock(line)), printed.end())
          << name << " shows an event that the run did not print:\n"
          << line;
    }
  };
  const std::vector<std::string> printed = eventsOf("Call 555 0123 [[sync 1]]now");
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"README.md", readme},
                                   {"docs/zqv-say.md", markdown}}) {
    const auto from = text.find("```json\n");
    ASSERT_NE(from, std::string::npos) << name;
    const auto to = text.find("```", from + 8);
    std::vector<std::string> shown;
    for (const std::string& line : lines(text.substr(from + 8, to - from - 8))) {
      const auto start = line.find_first_not_of(' ');
      if (start != std::string::npos) shown.push_back(line.substr(start));
    }
    expectShown(name, shown, printed);
  }
  // The manual's, of a text with a command that cannot be read; a line that ends in a
  // backslash goes on in the next.
  const auto block = manual.find(".nf\n", manual.find(".SH EVENTS"));
  ASSERT_NE(block, std::string::npos);
  std::vector<std::string> shown;
  bool continued = false;
  for (const std::string& line :
       lines(manual.substr(block + 4, manual.find(".fi", block) - block - 4))) {
    if (continued) {
      shown.back() += line;
    } else {
      shown.push_back(line);
    }
    continued = !shown.back().empty() && shown.back().back() == '\\';
    if (continued) shown.back().pop_back();
  }
  expectShown("docs/zqv-say.1", shown, eventsOf("Call 555 0123 [[sync 1]]now [[frob 2]]."));
}

// Every example in the README, the manual and the help runs and succeeds as written, in a
// folder with the files that they name.
TEST_F(ZqvSayCli, EveryDocumentedExampleRuns) {
  fs::create_directories(dir_ / "samples");
  fs::create_directories(dir_ / "out");
  fs::copy_file(std::string(ZQV_SOURCE_DIR) + "/samples/hello.txt", dir_ / "samples/hello.txt");
  std::ofstream(path("chapter.txt")) << "Chapter one. It was a bright cold day.\n";
  std::ofstream(path("book.txt")) << "A book of one sentence.\n";
  ChildOptions options = quiet();
  options.environment["PATH"] = std::string(ZQV_BUILD_DIR) + "/bin:" + std::getenv("PATH");
  const std::vector<std::string> examples = documentedExamples();
  EXPECT_GE(examples.size(), 20u);
  for (const std::string& example : examples) {
    std::string command = example.substr(example.find(": ") + 2);
    if (command.rfind("build/bin/", 0) == 0) command = command.substr(10);
    const ChildResult result =
        runChild("/bin/sh", {"-c", "cd '" + dir_.string() + "' && " + command}, options);
    EXPECT_EQ(result.exitCode, 0) << example << "\n" << result.err;
  }
}

}  // namespace

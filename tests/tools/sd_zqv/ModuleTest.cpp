// sd_zqv spoken to directly on its standard input and output, as speech-dispatcher does, with the
// real plug-in and engine; speech goes to the real-time null sink. The replies and events are
// compared with the protocol's, malformed messages included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ModuleProcess.h"
#include "tests/platform/engine/audio/AudioTestSupport.h"
#include "tests/tools/ChildProcess.h"

namespace {

using sdtest::Clock;
using sdtest::Line;
using sdtest::ModuleProcess;
using sdtest::texts;
using Lines = std::vector<std::string>;

const std::map<std::string, std::string> kQuiet = {{"ZQV_AUDIO_SINK", "null"}};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A module that speech-dispatcher has started: INIT, audio and log level done.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.started());
    module_.send("INIT\n");
    const Lines init = texts(module_.until("299 OK LOADED SUCCESSFULLY"));
    ASSERT_FALSE(init.empty());
    ASSERT_EQ(init.back(), "299 OK LOADED SUCCESSFULLY");
    ASSERT_EQ(request("AUDIO\naudio_output_method=pulse\naudio_pulse_device=default\n.\n", 2),
              (Lines{"207 OK RECEIVING AUDIO SETTINGS", "203 OK AUDIO INITIALIZED"}));
  }

  // Sends `text` and answers the next `count` lines.
  Lines request(const std::string& text, std::size_t count) {
    module_.send(text);
    Lines lines;
    while (lines.size() < count) {
      auto line = module_.next();
      if (!line) break;
      lines.push_back(line->text);
    }
    return lines;
  }

  // Speaks and answers everything up to the end event.
  std::vector<Line> speak(const std::string& command, const std::string& data) {
    module_.send(command + "\n" + data + "\n.\n");
    std::vector<Line> lines;
    while (auto line = module_.next()) {
      lines.push_back(*line);
      const std::string& t = line->text;
      if (t == "702 END" || t == "703 STOP" || t == "704 PAUSE" || t[0] == '3') break;
    }
    return lines;
  }

  ModuleProcess module_{kQuiet};
};

TEST_F(ModuleTest, SpeaksSsmlWithMarksInOrderAndReadsBracketsAsText) {
  const std::string ssml =
      "<speak>Now [[sync 9]] one.<mark name=\"__spd_0\"/> Then<mark name=\"a&amp;b\"/>\n"
      ".. two<mark name=\"m3\"/> three.</speak>";
  EXPECT_EQ(texts(speak("SPEAK", ssml)),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "700-__spd_0",
                   "700 INDEX MARK", "700-a&b", "700 INDEX MARK", "700-m3", "700 INDEX MARK",
                   "702 END"}));
  // The module is ready for the next message at once.
  EXPECT_EQ(texts(speak("SPEAK", "<speak>Again.</speak>")),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "702 END"}));
}

TEST_F(ModuleTest, CharactersKeysAndSoundIconsAreSpoken) {
  for (const auto& [command, data] : std::vector<std::pair<std::string, std::string>>{
           {"CHAR", "x"}, {"CHAR", "space"}, {"KEY", "shift_a"}, {"SOUND_ICON", "message"}}) {
    SCOPED_TRACE(command + " " + data);
    EXPECT_EQ(texts(speak(command, data)),
              (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "702 END"}));
  }
}

TEST_F(ModuleTest, MalformedMessagesGetErrorRepliesAndTheModuleCarriesOn) {
  struct Case {
    std::string input;
    Lines replies;
  };
  const Case cases[] = {
      {"BOGUS\n", {"300 ERR UNKNOWN COMMAND"}},
      {"speak\n", {"300 ERR UNKNOWN COMMAND"}},
      {"\n", {"300 ERR UNKNOWN COMMAND"}},
      {"SET\nrate\n.\n", {"203 OK RECEIVING SETTINGS", "302 ERROR BAD SYNTAX"}},
      {"SET\n=5\n.\n", {"203 OK RECEIVING SETTINGS", "302 ERROR BAD SYNTAX"}},
      {"SET\nrate=fast\n.\n",
       {"203 OK RECEIVING SETTINGS", "303 ERROR INVALID PARAMETER OR VALUE"}},
      {"SET\npunctuation_mode=loud\n.\n",
       {"203 OK RECEIVING SETTINGS", "303 ERROR INVALID PARAMETER OR VALUE"}},
      {"SET\nvoice=robot\n.\n",
       {"203 OK RECEIVING SETTINGS", "303 ERROR INVALID PARAMETER OR VALUE"}},
      {"SET\nsome_future_setting=1\n.\n",
       {"203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED"}},
      {"LOGLEVEL\nlog_level=loud\n.\n",
       {"207 OK RECEIVING LOGLEVEL SETTINGS", "303 ERROR INVALID PARAMETER OR VALUE"}},
      {"AUDIO\naudio_output_method\n.\n",
       {"207 OK RECEIVING AUDIO SETTINGS", "302 ERROR BAD SYNTAX"}},
      {"SPEAK\n.\n", {"202 OK RECEIVING MESSAGE", "301 ERROR CANT SPEAK"}},
      {"SPEAK\n\xFF\xFE text\n.\n", {"202 OK RECEIVING MESSAGE", "301 ERROR CANT SPEAK"}},
      {"CHAR\na\nb\n.\n", {"202 OK RECEIVING MESSAGE", "305 DATA MORE THAN ONE LINE"}},
      {"KEY\n.\n", {"202 OK RECEIVING MESSAGE", "301 ERROR CANT SPEAK"}},
      {"LIST VOICES xx-YY\n", {"304 CANT LIST VOICES"}},
      {"DEBUG\n", {"302 ERROR BAD SYNTAX"}},
      {"DEBUG ON /nonexistent/folder/log\n", {"303 CANT OPEN CUSTOM DEBUG FILE"}},
      // Stopping or pausing when nothing is spoken is no error, and has no reply.
      {"STOP\nPAUSE\nSET\nrate=0\n.\n", {"203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(request(c.input, c.replies.size()), c.replies);
    // Still answering, and nothing else came meanwhile.
    EXPECT_EQ(request("SET\nrate=0\n.\n", 2),
              (Lines{"203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED"}));
  }
  EXPECT_EQ(texts(speak("SPEAK", "<speak>Still here.</speak>")).back(), "702 END");
}

TEST_F(ModuleTest, AMessageWhileSpeakingIsRefusedAndTheFirstGoesOn) {
  module_.send("SPEAK\n<speak>The first message is still being spoken.</speak>\n.\n");
  EXPECT_EQ(texts(module_.until("701 BEGIN")),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN"}));
  EXPECT_EQ(request("SPEAK\n<speak>Second.</speak>\n.\n", 2),
            (Lines{"202 OK RECEIVING MESSAGE", "301 ERROR CANT SPEAK"}));
  EXPECT_EQ(texts(module_.until("702 END")), Lines{"702 END"});
}

TEST_F(ModuleTest, StopEndsTheMessageWithAStopEvent) {
  module_.send(
      "SPEAK\n<speak>This message is long enough to be stopped well before its end, as a "
      "screen reader does when the user moves on.<mark name=\"late\"/> It goes on.</speak>\n.\n");
  ASSERT_EQ(texts(module_.until("701 BEGIN")).back(), "701 BEGIN");
  const Clock::time_point asked = Clock::now();
  module_.send("STOP\n");
  const std::vector<Line> rest = module_.until("703 STOP", std::chrono::seconds(5));
  ASSERT_EQ(texts(rest), Lines{"703 STOP"});
  std::printf("STOP to 703 STOP: %.1f ms\n", Ms(rest.back().at - asked));
  // Ready for the next message.
  EXPECT_EQ(texts(speak("SPEAK", "<speak>Next.</speak>")).back(), "702 END");
}

TEST_F(ModuleTest, PauseStopsAtTheNextMarkOfTheServer) {
  // speech-dispatcher puts its own marks after each sentence; the module stops at the first one
  // after PAUSE, reports it, and then PAUSE: the server resumes from that mark.
  module_.send(
      "SPEAK\n<speak>First sentence is here.<mark name=\"__spd_0\"/> A client mark<mark "
      "name=\"mine\"/> in the second.<mark name=\"__spd_1\"/> Third sentence.<mark "
      "name=\"__spd_2\"/> Fourth.</speak>\n.\n");
  ASSERT_EQ(texts(module_.until("701 BEGIN")).back(), "701 BEGIN");
  module_.send("PAUSE\n");
  EXPECT_EQ(texts(module_.until("704 PAUSE")),
            (Lines{"700-__spd_0", "700 INDEX MARK", "704 PAUSE"}));
  // Nothing follows the pause.
  EXPECT_FALSE(module_.next(std::chrono::milliseconds(600)).has_value());

  // A message without such marks is spoken to its end.
  module_.send("SPEAK\n<speak>No marks<mark name=\"mine\"/> at all.</speak>\n.\n");
  ASSERT_EQ(texts(module_.until("701 BEGIN")).back(), "701 BEGIN");
  module_.send("PAUSE\n");
  EXPECT_EQ(texts(module_.until("702 END")), (Lines{"700-mine", "700 INDEX MARK", "702 END"}));
}

// A seeded random sequence of messages with speech-dispatcher's marks, with STOP and PAUSE
// before the first word, right after the mark where speech pauses (the synthesizer is still
// stopping then) and at random moments. Every message ends with exactly one END, STOP or PAUSE
// (the next message's replies come first after it). BEGIN comes with the answer to SPEAK, in
// the same write: speech-dispatcher takes a BEGIN that comes after it has sent PAUSE for a
// resumption, reports RESUME for it, and then keeps the paused message without its end.
TEST_F(ModuleTest, EveryMessageEndsOnceWhateverComesBetweenItsPauseAndItsEnd) {
  ASSERT_EQ(request("SET\nrate=100\n.\n", 2),
            (Lines{"203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED"}));
  const std::string message =
      "SPEAK\n<speak>One.<mark name=\"__spd_0\"/> Two<mark name=\"mine\"/>.<mark "
      "name=\"__spd_1\"/> Three.<mark name=\"__spd_2\"/></speak>\n.\n";
  enum Step { kToTheEnd, kStopAtOnce, kStopLater, kPauseAtOnce, kPauseLater, kStopAtThePause };
  const char* const kStepNames[] = {"to the end",    "stop at once", "stop later",
                                    "pause at once", "pause later",  "stop at the pause"};
  auto ends = [](const std::string& t) {
    return t == "702 END" || t == "703 STOP" || t == "704 PAUSE";
  };
  std::mt19937 random(20270103);
  for (int i = 0; i < 30; ++i) {
    const Step step = Step(random() % 6);
    const auto later = std::chrono::milliseconds(random() % 700);
    SCOPED_TRACE("message " + std::to_string(i) + ": " + kStepNames[step] + ", " +
                 std::to_string(later.count()) + " ms");
    module_.send(message);
    std::vector<Line> start;
    while (start.size() < 3) {
      auto line = module_.next();
      ASSERT_TRUE(line.has_value());
      start.push_back(*line);
    }
    ASSERT_EQ(texts(start), (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN"}));
    EXPECT_TRUE(start[2].at == start[1].at) << "BEGIN came after the answer";

    Lines lines;
    auto readUntil = [&](const std::function<bool(const std::string&)>& last) {
      while (auto line = module_.next(std::chrono::seconds(10))) {
        lines.push_back(line->text);
        if (last(line->text)) return;
      }
      ADD_FAILURE() << "the message did not end";
    };
    switch (step) {
      case kToTheEnd:
        break;
      case kStopAtOnce:
        module_.send("STOP\n");
        break;
      case kStopLater:
        std::this_thread::sleep_for(later);
        module_.send("STOP\n");
        break;
      case kPauseAtOnce:
        module_.send("PAUSE\n");
        break;
      case kPauseLater:
        std::this_thread::sleep_for(later);
        module_.send("PAUSE\n");
        break;
      case kStopAtThePause:
        module_.send("PAUSE\n");
        readUntil([&](const std::string& t) { return t.starts_with("700-__spd_") || ends(t); });
        if (!lines.empty() && !ends(lines.back())) module_.send("STOP\n");
        break;
    }
    if (lines.empty() || !ends(lines.back())) readUntil(ends);
    ASSERT_FALSE(lines.empty());
    if (step == kToTheEnd) {
      EXPECT_EQ(lines.back(), "702 END");
    } else if (step == kStopAtOnce) {
      EXPECT_EQ(lines, Lines{"703 STOP"});
    } else if (step == kPauseAtOnce) {
      EXPECT_EQ(lines, (Lines{"700-__spd_0", "700 INDEX MARK", "704 PAUSE"}));
    }
  }
  // Nothing came after the last end.
  EXPECT_FALSE(module_.next(std::chrono::milliseconds(300)).has_value());
}

// END comes when the last sound ends, after the marks that stand after the last word, and not
// after the silence of about 0.3 s that the engine puts after it (compared with the render of
// the same document).
TEST_F(ModuleTest, EndComesWhenTheLastSoundEnds) {
  const std::string document =
      "<speak>Second button push button.<mark name=\"a\"/><break time=\"100ms\"/><mark "
      "name=\"b\"/></speak>";
  const zqv::audio::test::TempFolder folder;
  const std::string wav = folder.path() + "/reference.wav";
  zqvtest::ChildOptions options;
  const auto rendered = zqvtest::runChild(std::string(ZQV_BUILD_DIR) + "/bin/zqv-say",
                                          {"-v", "en-us", "--ssml", "-o", wav, document}, options);
  ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
  // The length of the file, and up to its last sound.
  const auto total = zqv::audio::test::runCommand("soxi -D '" + wav + "'");
  const auto sound = zqv::audio::test::runCommand(
      "sox '" + wav + "' -n reverse silence 1 0.001 1% reverse stat 2>&1 | grep Length");
  ASSERT_EQ(total.status, 0) << total.output;
  const double totalMs = 1000 * std::stod(total.output);
  const double soundMs = 1000 * std::stod(sound.output.substr(sound.output.find(':') + 1));
  ASSERT_GT(totalMs - soundMs, 200) << "the render has no silence after its last sound";

  ASSERT_EQ(request("SET\nlanguage=en-US\nvoice=male1\n.\n", 2),
            (Lines{"203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED"}));
  const std::vector<Line> lines = speak("SPEAK", document);
  EXPECT_EQ(texts(lines), (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN",
                                 "700-a", "700 INDEX MARK", "700-b", "700 INDEX MARK", "702 END"}));
  ASSERT_EQ(lines.size(), 8u);
  const double endMs = Ms(lines.back().at - lines.at(2).at);
  std::printf("END %.0f ms after BEGIN; the render's last sound at %.0f ms, its end at %.0f ms\n",
              endMs, soundMs, totalMs);
  EXPECT_GT(endMs, soundMs - 50) << "END came before the last sound";
  EXPECT_LT(endMs, totalMs - 150) << "END waited for the silence after the last sound";
}

// Each way of telling capital letters is heard, in text and for a character: spell and icon
// say a word before each word with capitals, and before a capital character.
TEST_F(ModuleTest, CapitalLettersAreHeardAsTheSettingSays) {
  auto length = [&](const std::string& mode, const std::string& command, const std::string& data) {
    EXPECT_EQ(request("SET\ncap_let_recogn=" + mode + "\n.\n", 2),
              (Lines{"203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED"}));
    const std::vector<Line> lines = speak(command, data);
    EXPECT_EQ(lines.back().text, "702 END");
    return lines.size() < 3 ? 0.0 : Ms(lines.back().at - lines.at(2).at);
  };
  std::map<std::string, double> text, capital;
  for (const char* mode : {"none", "spell", "icon"}) {
    text[mode] = length(mode, "SPEAK", "Hello World NASA");
    capital[mode] = length(mode, "CHAR", "A");
  }
  const double small = length("spell", "CHAR", "a");
  std::printf(
      "\"Hello World NASA\": none %.0f ms, spell %.0f ms, icon %.0f ms; CHAR A: none %.0f ms, "
      "spell %.0f ms, icon %.0f ms; CHAR a %.0f ms\n",
      text["none"], text["spell"], text["icon"], capital["none"], capital["spell"], capital["icon"],
      small);
  EXPECT_GT(text["spell"], text["none"] + 600);
  EXPECT_GT(text["icon"], text["none"] + 600);
  EXPECT_GT(capital["spell"], small + 150);
  EXPECT_GT(capital["icon"], small + 150);
}

TEST_F(ModuleTest, ListVoicesListsEveryVoiceOfThePlugIn) {
  module_.send("LIST VOICES\n");
  const Lines lines = texts(module_.until("200 OK VOICE LIST SENT"));
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), "200 OK VOICE LIST SENT");

  // Every voice that zqv-say lists, by name and language, once.
  zqvtest::ChildOptions options;
  options.environment["ZQV_AUDIO_SINK"] = "null";
  const auto listed =
      zqvtest::runChild(std::string(ZQV_BUILD_DIR) + "/bin/zqv-say", {"--voices=json"}, options);
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const std::regex voice("\"Name\":\"([^\"]*)\".*\"Language\":\"([^\"]*)\"");
  std::multiset<std::string> expected;
  std::size_t start = 0;
  while (start < listed.out.size()) {
    std::size_t end = listed.out.find('\n', start);
    if (end == std::string::npos) end = listed.out.size();
    std::smatch m;
    const std::string line = listed.out.substr(start, end - start);
    if (std::regex_search(line, m, voice)) expected.insert(m[1].str() + "\t" + m[2].str());
    start = end + 1;
  }
  ASSERT_GT(expected.size(), 100u);
  std::multiset<std::string> got;
  std::set<std::string> variants;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_TRUE(line.starts_with("200-")) << line;
    const std::size_t tab = line.rfind('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    got.insert(line.substr(4, tab - 4));
    variants.insert(line.substr(tab + 1));
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(variants, (std::set<std::string>{"none", "female"}));

  // By language, as speech-dispatcher asks for the voices of one.
  EXPECT_EQ(request("LIST VOICES en-US female\n", 3),
            (Lines{"200-English (America) Female\ten-US\tfemale",
                   "200-English (America, New York City) Female\ten-US-x-nyc\tfemale",
                   "200 OK VOICE LIST SENT"}));
}

TEST_F(ModuleTest, SettingsChooseTheVoiceAndAreKeptForTheNextMessages) {
  // Each setting takes: a different voice or rate gives a different length of speech.
  auto duration = [&](const std::string& settings) {
    EXPECT_EQ(request("SET\n" + settings + "\n.\n", 2),
              (Lines{"203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED"}));
    const std::vector<Line> lines = speak("SPEAK", "<speak>One two three four five six.</speak>");
    EXPECT_EQ(lines.back().text, "702 END");
    return Ms(lines.back().at - lines.at(2).at);
  };
  const double normal = duration("rate=0\nlanguage=en-US\nvoice=male1\nsynthesis_voice=NULL");
  const double fast = duration("rate=100");
  const double slow = duration("rate=-60");
  std::printf("rate 0: %.0f ms, rate 100: %.0f ms, rate -60: %.0f ms\n", normal, fast, slow);
  EXPECT_LT(fast, 0.75 * normal);
  EXPECT_GT(slow, 1.3 * normal);
}

TEST(ModuleVoices, VoiceTypesAndNamesGiveVoicesTheSynthesizerTakes) {
  const zqv::audio::test::TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string log = folder.path() + "/voice_types.log";
  {
    ModuleProcess module(kQuiet, log);
    module.send("INIT\nLOGLEVEL\nlog_level=5\n.\n");
    ASSERT_EQ(texts(module.until("203 OK LOGLEVEL SET")).back(), "203 OK LOGLEVEL SET");
    for (const char* type : {"male1", "male2", "male3", "female1", "female2", "female3",
                             "child_male", "child_female"}) {
      SCOPED_TRACE(type);
      module.send(std::string("SET\nlanguage=de\nvoice=") + type + "\n.\nSPEAK\nJa.\n.\n");
      EXPECT_EQ(texts(module.until("702 END")).back(), "702 END");
    }
    // A synthesis voice that is not listed but is a name the synthesizer takes, and one that
    // names nothing (the language's voice speaks).
    for (const char* name : {"en-us+klatt", "no such voice"}) {
      SCOPED_TRACE(name);
      module.send(std::string("SET\nlanguage=de\nvoice=male1\nsynthesis_voice=") + name +
                  "\n.\nSPEAK\nJa.\n.\n");
      EXPECT_EQ(texts(module.until("702 END")).back(), "702 END");
    }
  }
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find("did not take"), std::string::npos) << logged;
  EXPECT_NE(logged.find("org.zqv.speech.voice.de+f3"), std::string::npos) << logged;
  EXPECT_NE(logged.find("speaking with org.zqv.speech.voice.en-us+klatt:"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("no voice is named no such voice"), std::string::npos) << logged;
  const std::size_t last = logged.rfind("speaking with ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(logged.compare(last, 42, "speaking with org.zqv.speech.voice.de: <sp"), 0)
      << logged.substr(last, 60);
}

TEST_F(ModuleTest, EndsWhenItsInputClosesEvenWhileSpeaking) {
  module_.send("SPEAK\n<speak>A message that is cut off when the server goes.</speak>\n.\n");
  ASSERT_EQ(texts(module_.until("701 BEGIN")).back(), "701 BEGIN");
  module_.closeInput();
  ASSERT_TRUE(module_.waitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(module_.exitStatus(), 0);
}

TEST_F(ModuleTest, QuitAnswersAndEnds) {
  EXPECT_EQ(request("QUIT\n", 1), Lines{"210 OK QUIT"});
  ASSERT_TRUE(module_.waitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(module_.exitStatus(), 0);
}

TEST(ModuleConfiguration, TheFastestRateComesFromTheConfigurationFile) {
  // The same message at rate 100, with the default fastest rate and with a faster one.
  const zqv::audio::test::TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  auto duration = [&folder](const std::string& config) {
    const std::string path = folder.path() + "/rates.conf";
    std::ofstream(path) << config;
    ModuleProcess module(kQuiet, "/dev/null", path);
    module.send(
        "INIT\nSET\nrate=100\n.\nSPEAK\n<speak>One two three four five six seven eight "
        "nine ten.</speak>\n.\n");
    const std::vector<Line> lines = module.until("702 END");
    EXPECT_EQ(lines.back().text, "702 END");
    Clock::time_point begin = lines.back().at;
    for (const Line& line : lines) {
      if (line.text == "701 BEGIN") begin = line.at;
    }
    return Ms(lines.back().at - begin);
  };
  const double fastest = duration("# the default\n");
  const double faster = duration("ZqvMaxRate 900\n");
  std::printf("rate 100: %.0f ms at 450 words per minute, %.0f ms at 900\n", fastest, faster);
  EXPECT_LT(faster, 0.75 * fastest);
}

TEST(ModuleSoundServer, GoingAwayEndsTheMessageWithStopAndTheNextEndsAtOnce) {
  zqv::audio::test::PrivateSoundServer sound;
  std::string why;
  if (!sound.start(&why)) GTEST_SKIP() << "no sound server could be started: " << why;
  ModuleProcess module({{"ZQV_AUDIO_SINK", "pulse"}, {"PULSE_SERVER", sound.serverAddress()}});
  module.send(
      "INIT\nSPEAK\n<speak>This message goes on while the sound server goes away, and on for "
      "a good while after that, longer than the wait for it.</speak>\n.\n");
  ASSERT_EQ(texts(module.until("701 BEGIN")).back(), "701 BEGIN");
  const Clock::time_point asked = Clock::now();
  sound.stop();
  // The message ends by itself, with STOP: it did not reach its end.
  const std::vector<Line> lines = module.until("703 STOP", std::chrono::seconds(5));
  ASSERT_EQ(texts(lines), Lines{"703 STOP"});
  std::printf("sound server stopped: 703 STOP %.0f ms after it was asked to stop\n",
              Ms(lines.back().at - asked));
  // The next message is taken (the answer comes before the synthesizer starts) and, as it
  // cannot be spoken, ends at once with STOP; the module still answers.
  module.send("SPEAK\n<speak>Anyone?</speak>\n.\n");
  EXPECT_EQ(texts(module.until("703 STOP", std::chrono::seconds(10))),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "703 STOP"}));
  module.send("SET\nrate=0\n.\n");
  EXPECT_EQ(texts(module.until("203 OK SETTINGS RECEIVED", std::chrono::seconds(5))),
            (Lines{"203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED"}));
}

TEST(ModuleStart, MessagesBeforeInitAreRefusedAndInitThenWorks) {
  ModuleProcess module(kQuiet);
  module.send("SPEAK\n<speak>Too early.</speak>\n.\nLIST VOICES\nINIT\n");
  const Lines lines = texts(module.until("299 OK LOADED SUCCESSFULLY"));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
            (Lines{"202 OK RECEIVING MESSAGE", "301 ERROR CANT SPEAK", "304 CANT LIST VOICES"}));
  EXPECT_EQ(lines.back(), "299 OK LOADED SUCCESSFULLY");
}

TEST(ModuleStart, InitFailsClearlyWithoutThePlugIn) {
  auto environment = kQuiet;
  environment["ZQV_PLUGIN_DIR"] = "/nonexistent/plugins";
  ModuleProcess module(environment);
  module.send("INIT\n");
  const Lines lines = texts(module.until("399 ERR CANT INIT MODULE"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("399-cannot load the speech plug-in: ")) << lines[0];
  EXPECT_NE(lines[0].find("/nonexistent/plugins"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "399 ERR CANT INIT MODULE");
  ASSERT_TRUE(module.waitForExit(std::chrono::seconds(5)));
  EXPECT_EQ(module.exitStatus(), 1);
}

}  // namespace

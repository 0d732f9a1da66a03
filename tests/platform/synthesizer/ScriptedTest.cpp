// The synthesizer on the scripted engine, which a test chooses by name: its voices, words,
// phonemes and timings are the script's, and so are its failures.
#include <gtest/gtest.h>

#include <algorithm>

#include "SpeechTestSupport.h"
#include "engine/core/Phonemes.h"
#include "zqv/testing/platform_testing.h"
#include "zqv/testing/scripted_engine.h"

namespace speechtest {
namespace {

namespace scripted = zqv::engine::scripted;

// Runs each test against the scripted engine with a fresh default script, so a test that wants
// other timings or failures sets its own script afterwards. The engine choice and the script
// outlive a single test, which is why both are set again before each one.
class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted::setScript(scripted::Script{});
    zqv::platform::testing::useSpeechEngine("scripted");
  }
  // Passing nullptr brings the regular engine back. gtest calls this even after a failed ASSERT,
  // so later tests in the same process don't inherit the scripted engine.
  void TearDown() override { zqv::platform::testing::useSpeechEngine(nullptr); }
  PoolScope pool_;
};

TEST_F(ScriptedTest, ListsTheScriptsVoicesAndSpeaksItsWordsAndPhonemes) {
  id list = send<id>(zqv::rt::lookUpClass("NSSpeechSynthesizer"), sel("availableVoices"));
  EXPECT_EQ(send<std::uintptr_t>(list, sel("count")), 4u);
  Synth synth("org.zqv.speech.voice.fr");
  ASSERT_NE(synth.object(), nil);
  ASSERT_TRUE(synth.speak("un deux trois"));
  ASSERT_TRUE(synth.waitForFinish(10));
  const Recorder& r = synth.recorder();
  EXPECT_EQ(r.words(), (std::vector<std::u16string>{u"un", u"deux", u"trois"}));
  std::vector<Event> phonemes = r.of(Event::kPhoneme);
  // An ASSERT, because the lines below index into the vector: six phonemes for three words.
  ASSERT_EQ(phonemes.size(), 6u);
  EXPECT_EQ(phonemes[0].opcode, short(zqv::engine::phonemeOpcode("h")));
  EXPECT_EQ(phonemes[1].opcode, short(zqv::engine::phonemeOpcode("@")));
  EXPECT_TRUE(r.events.back().finished);
  zqv::platform::testing::useSpeechEngine(nullptr);
  list = send<id>(zqv::rt::lookUpClass("NSSpeechSynthesizer"), sel("availableVoices"));
  EXPECT_GT(send<std::uintptr_t>(list, sel("count")), 100u) << "espeak-ng's voices are back";
}

TEST_F(ScriptedTest, RenderedLengthFollowsTheScriptAndTheRate) {
  scripted::Script script;
  script.secondsPerWord = 0.2;
  script.secondsBetweenWords = 0.05;
  scripted::setScript(script);
  Synth synth;
  auto path = tempFolder("scripted") / "s.wav";
  ASSERT_TRUE(synth.render("one two three four", path));
  ASSERT_TRUE(synth.waitForFinish(10));
  // Each word takes 0.2 + 0.05 = 0.25 s, so four take 1.0 s. The pause after the last word counts
  // too: without it the file would last 0.95 s, outside the tolerance.
  EXPECT_NEAR(readAudio(path).seconds, 4 * 0.25, 0.01);
  // At 350 the script's times are halved: 0.125 s a word, 0.5 s in all.
  send<void>(synth.object(), sel("setRate:"), 350.0f);
  ASSERT_TRUE(synth.render("one two three four", path));
  // The recorder still holds the first render's finish, so wait for the count to reach two before
  // reading the rewritten file.
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return synth.recorder().finishes() == 2; }, 10));
  EXPECT_NEAR(readAudio(path).seconds, 4 * 0.125, 0.01);
}

TEST_F(ScriptedTest, AFailureOfTheEngineFinishesNoWithALogLine) {
  scripted::Script script;
  script.failAtWord = 2;
  scripted::setScript(script);
  Synth synth;
  zqv::platform::testing::startConsoleCapture();
  // The start itself succeeds; the failure comes during speech and shows only in the finish. The
  // capture spans both, so it includes the engine's log line.
  ASSERT_TRUE(synth.speak("one two three four"));
  ASSERT_TRUE(synth.waitForFinish(10));
  std::vector<std::string> lines = zqv::platform::testing::stopConsoleCapture();
  EXPECT_FALSE(synth.recorder().events.back().finished);
  // Words reported before the failure stay delivered; "three" and "four" never arrive.
  EXPECT_EQ(synth.recorder().words(), (std::vector<std::u16string>{u"one", u"two"}));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("failed as its script says") != std::string::npos;
  }));
}

TEST_F(ScriptedTest, AnEngineThatCannotStartMakesStartAnswerNo) {
  Synth synth;  // made while the engine still works
  scripted::Script script;
  script.initializeError = "no engine today";
  scripted::setScript(script);
  zqv::platform::testing::startConsoleCapture();
  // Here the failure is known before the call returns, so the answer is NO and there is no finish
  // to wait for.
  EXPECT_FALSE(synth.speak("hello"));
  std::vector<std::string> lines = zqv::platform::testing::stopConsoleCapture();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no engine today"), std::string::npos);
}

TEST_F(ScriptedTest, SyncMarksAndTextErrorsArriveAsTheirCallbacks) {
  Synth synth;
  ASSERT_TRUE(synth.speak("one [[sync 0x41424344]] two [[bogus]] three"));
  ASSERT_TRUE(synth.waitForFinish(10));
  const Recorder& r = synth.recorder();
  // Neither bracketed command is spoken as a word, and the unknown one doesn't end the utterance:
  // "three" still follows and the finish is YES.
  EXPECT_EQ(r.words(), (std::vector<std::u16string>{u"one", u"two", u"three"}));
  EXPECT_EQ(r.of(Event::kSync).size(), 1u);
  EXPECT_EQ(r.of(Event::kError).size(), 1u);
  EXPECT_TRUE(r.events.back().finished);
}

}  // namespace
}  // namespace speechtest

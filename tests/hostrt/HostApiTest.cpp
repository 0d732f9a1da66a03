// What the host API gives a C++ program beyond calls: the exception bundle loaded beside the
// speech bundle; and what the speech client adds: a synthesizer whose voice is refused, the debug
// warning for speech still under way when the program ends, and a text that is not UTF-8 refused
// before the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/hostrt/BundleCopy.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"
#include "zqv/speech_client.h"

namespace {

using namespace zqv::host;
using namespace zqv::speech_client;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Loads the real speech and exception bundles rather than the test bundles, and drives them
// through the runtime and newSynthesizer. The first fixture resets around every case because its
// cases differ in which bundles are loaded. The second loads the speech bundle once for its whole
// suite, so its cases share that registration and create their own synthesizers. Messages meant
// for a programmer are checked by capturing standard error.
const std::string kPlugins = std::string(ZQV_BUILD_DIR) + "/plugins/";

// Scans the registered classes for an exception class instead of looking up one name, so an
// exception class of another name would also be noticed.
bool hasExceptionClass() {
  for (const auto& info : Runtime::instance().classes()) {
    if (info.isException()) return true;
  }
  return false;
}

class ExceptionBundleBeside : public ::testing::Test {
 protected:
  void SetUp() override { TestHooks::reset(); }
  void TearDown() override { TestHooks::reset(); }
};

TEST_F(ExceptionBundleBeside, LoadedFromBesideTheSpeechBundle) {
  // Only the speech bundle is asked for, so finding NSExceptionZQV afterwards shows that the load
  // brought in its neighbour as well.
  Runtime::instance().loadPlugin(kPlugins + "ZQVSpeech.so");
  EXPECT_TRUE(Runtime::instance().findClass("NSExceptionZQV"));
  EXPECT_THAT(TestHooks::faults(), ::testing::IsEmpty());
}

TEST_F(ExceptionBundleBeside, SkippedWhenAskedOrAlreadyThere) {
  Runtime::instance().loadPlugin(kPlugins + "ZQVSpeech.so", Runtime::ExceptionBundle::Skip);
  EXPECT_FALSE(hasExceptionClass());

  // Clears the first load so that the same bundles can be loaded again in the opposite order,
  // exception bundle first.
  TestHooks::reset();
  Runtime::instance().loadPlugin(kPlugins + "ZQVException.so");
  Runtime::instance().loadPlugin(kPlugins + "ZQVSpeech.so");
  // The exact count would be exceeded if loading the speech bundle registered the exception bundle
  // a second time.
  EXPECT_THAT(TestHooks::registrations().size(), 3u);
}

TEST_F(ExceptionBundleBeside, ASpeechBundleAloneSaysTheExceptionBundleMustBeLoaded) {
  const fs::path copy = bundle_test::privateCopy(kPlugins + "ZQVSpeech.so");
  const fs::path alone = copy.parent_path() / "alone";
  fs::create_directories(alone);
  // The bundle moves into a folder of its own, so no exception bundle lies beside it. The new
  // folder is inside the copy's folder, which keeps the rename within one file system.
  fs::rename(copy, alone / "ZQVSpeech.so");
  ::testing::internal::CaptureStderr();
  Runtime::instance().loadPlugin((alone / "ZQVSpeech.so").string());
  const std::string said = ::testing::internal::GetCapturedStderr();
  // A missing neighbour does not fail the load: loadPlugin returns, no exception class is
  // registered, and the advice goes to standard error.
  EXPECT_FALSE(hasExceptionClass());
  EXPECT_THAT(said, HasSubstr("ZQVException.so is not beside " + (alone / "ZQVSpeech.so").string() +
                              ": load it with Runtime::loadPlugin"));
}

class NewSynthesizer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before the bundle is loaded so that the setting is in place whenever it is read. The
    // last argument replaces a value already in the environment.
    setenv("ZQV_AUDIO_SINK", "null", 1);
    TestHooks::reset();
    Runtime::instance().loadPlugin(kPlugins + "ZQVSpeech.so");
  }
  Runtime& runtime = Runtime::instance();
};

TEST_F(NewSynthesizer, AnUnknownVoiceLeavesAUsableObjectAndSaysWhy) {
  // Starting from an error that is not expected shows that newSynthesizer really writes the
  // status, both here and where success is expected.
  zqv::Status status(zqv::StatusCode::kInternal, "unset");
  ::testing::internal::CaptureStderr();
  Object synthesizer = newSynthesizer("org.zqv.speech.voice.xx-nowhere", &status);
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string& problem = status.message();
  ASSERT_TRUE(synthesizer);
  EXPECT_EQ(status.code(), zqv::StatusCode::kNotFound);
  EXPECT_THAT(problem, HasSubstr("no voice is named \"org.zqv.speech.voice.xx-nowhere\""));
  EXPECT_THAT(problem, HasSubstr("availableVoice(index)"));
  // The same message is reported twice, in the status and on standard error.
  EXPECT_THAT(said, HasSubstr(problem));
  // Every method answers its neutral result.
  EXPECT_FALSE(runtime.call(synthesizer, "startSpeakingString", {"Hello"}).boolean());
  EXPECT_FALSE(runtime.call(synthesizer, "isSpeaking").boolean());
  EXPECT_EQ(runtime.call(synthesizer, "voice").text(), "");

  // The constructor called again with a listed voice gives it a synthesizer.
  const std::string listed =
      runtime.callShared("NSSpeechSynthesizerZQV", "availableVoice", {0}).text();
  // Calling the class name as a method runs the constructor again on the existing object, so the
  // program can recover without making a new one.
  runtime.call(synthesizer, "NSSpeechSynthesizerZQV", {listed});
  EXPECT_EQ(runtime.call(synthesizer, "voice").text(), listed);
}

TEST_F(NewSynthesizer, AListedVoiceOrTheDefaultHasNoProblem) {
  const std::string listed =
      runtime.callShared("NSSpeechSynthesizerZQV", "availableVoice", {0}).text();
  // The empty string asks for the default voice. The voice read back must still have a name.
  for (const std::string& voice : {listed, std::string()}) {
    zqv::Status status(zqv::StatusCode::kInternal, "unset");
    Object synthesizer = newSynthesizer(voice, &status);
    const std::string& problem = status.message();
    EXPECT_TRUE(status.ok()) << voice;
    EXPECT_EQ(problem, "") << voice;
    EXPECT_NE(runtime.call(synthesizer, "voice").text(), "") << voice;
  }
}

// A text that is not UTF-8 is refused where the plug-in converts it, before anything reaches
// the speech engine: the start answers false, aloud and into a file, no event comes and no file
// is made; the synthesizer speaks the next text as usual.
TEST_F(NewSynthesizer, TextThatIsNotUtf8IsRefusedBeforeTheEngine) {
  Object synthesizer = newSynthesizer();
  int finishes = 0;
  runtime.on(synthesizer, "didFinishSpeaking", [&](const std::vector<Value>&) { ++finishes; });
  const fs::path folder = fs::temp_directory_path() / ("zqv-not-utf8-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::string url = "file://" + (folder / "out.wav").string();
  // The bytes fail in different ways: a lead byte followed by a space, two bytes that never occur
  // in UTF-8, a three-byte sequence cut after two, and an encoded surrogate.
  for (const std::string bytes : {"caf\xE9 au lait", "\xFF\xFE", "cut \xE2\x82", "\xED\xA0\x80"}) {
    const HostText text{bytes, kEncodingUTF8, false};
    EXPECT_FALSE(runtime.call(synthesizer, "startSpeakingString", {text}).boolean()) << bytes;
    EXPECT_FALSE(runtime.call(synthesizer, "startSpeakingString", {text, url}).boolean()) << bytes;
    EXPECT_FALSE(runtime.call(synthesizer, "isSpeaking").boolean());
  }
  // The condition is never true, so the loop runs for its full time limit and gives a late event
  // the chance to show up.
  runtime.runEventLoopUntil([] { return false; }, 0.3);
  EXPECT_EQ(finishes, 0);
  EXPECT_TRUE(fs::is_empty(folder));
  // Stops here if the start is refused, since the wait below would otherwise run to its limit for
  // an event that cannot come.
  ASSERT_TRUE(runtime.call(synthesizer, "startSpeakingString", {"Fine.", url}).boolean());
  EXPECT_TRUE(runtime.runEventLoopUntil([&] { return finishes == 1; }, 30));
  EXPECT_TRUE(fs::exists(folder / "out.wav"));
  fs::remove_all(folder);
}

TEST_F(NewSynthesizer, EndingWhileSpeechIsQueuedWarnsWithDebugChecks) {
  // This style runs the test program afresh for the child process instead of continuing from a
  // fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* text = "This sentence is long enough to be still speaking when the program ends.";
  // std::exit does not destroy local variables, so the synthesizer still exists while the program
  // ends. Exit code 3 marks a refused start, which cannot then pass for the expected code 0.
  EXPECT_EXIT(
      {
        setDebugChecks(true);
        Object synthesizer = newSynthesizer();
        if (!runtime.call(synthesizer, "startSpeakingString", {text}).boolean()) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "warning: the program ends while NSSpeechSynthesizerZQV@");
  // Without debug checks, or once the speech has finished, nothing is said.
  EXPECT_EXIT(
      {
        setDebugChecks(false);
        Object synthesizer = newSynthesizer();
        runtime.call(synthesizer, "startSpeakingString", {text});
        std::fputs("done\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(HasSubstr("the program ends while")));
  // The wait ends as soon as isSpeaking answers false, so the exit comes after the short text is
  // done although debug checks are on.
  EXPECT_EXIT(
      {
        setDebugChecks(true);
        Object synthesizer = newSynthesizer();
        runtime.call(synthesizer, "startSpeakingString", {"Hi."});
        runtime.runEventLoopUntil(
            [&] { return !runtime.call(synthesizer, "isSpeaking").boolean(); }, 30);
        std::fputs("done\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(HasSubstr("the program ends while")));
}

}  // namespace

// NSSpeechSynthesizerZQV objects through the built bundle: their synthesizer's life, its
// delegate answers and event delivery, and the instance methods.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "tests/bundles/speech/synthesizer/SpeechHost.h"
#include "zqv/appkit.h"
#include "zqv/carbon.h"

namespace {

namespace fs = std::filesystem;
using namespace speech_test;
using zqv::host::HostException;
using zqv::host::TestHooks;
using zqv::rt::sel;
using zqv::rt::send;

constexpr const char* kClass = "NSSpeechSynthesizerZQV";

std::string DefaultVoice() { return SpeechHost().callShared(kClass, "defaultVoice").text(); }
std::string OtherVoice() {
  auto& host = SpeechHost();
  const std::string fallback = DefaultVoice();
  const int count = host.callShared(kClass, "availableVoicesCount").integer();
  for (int i = 0; i < count; ++i) {
    std::string voice = host.callShared(kClass, "availableVoice", {i}).text();
    if (voice != fallback) return voice;
  }
  return fallback;
}

HostObject TargetOf(id synthesizer) {
  Class cls = zqv::rt::lookUpClass("MyNSSpeechSynthesizer");
  return zqv::rt::ivar<HostObject>(synthesizer, zqv::rt::ivarOffset(cls, "target"));
}

SInt32 Depth() {
  SInt32 depth = 0;
  Gestalt(FourCharCode('Z', 'Q', 'V', 'm'), &depth);
  return depth;
}

TEST(SynthesizerLifecycleTest, BothConstructorsUseTheDefaultVoice) {
  auto& host = SpeechHost();
  Object plain = host.newObject(kClass);
  // The empty string, as the host passes it (the null handle) and as a host program writes it.
  Object null = host.newObject(kClass, {Value::nullString()});
  Object empty = host.newObject(kClass, {Value("")});
  for (const Object* object : {&plain, &null, &empty}) {
    id synthesizer = SynthesizerOf(*object);
    ASSERT_NE(synthesizer, nil);
    EXPECT_STREQ(zqv::rt::className(zqv::rt::getClass(synthesizer)), "MyNSSpeechSynthesizer");
    EXPECT_EQ(TargetOf(synthesizer), object->get());
    EXPECT_EQ(send<id>(synthesizer, sel("delegate")), synthesizer);
    EXPECT_EQ(host.call(*object, "voice").text(), DefaultVoice());
  }
  // The empty string as a voice is the default voice there too, and as a URL it is no URL: the
  // start is refused without a word about the URL.
  const std::string other = OtherVoice();
  ASSERT_TRUE(host.call(empty, "setVoice", {Value(other)}).boolean());
  EXPECT_EQ(host.call(empty, "voice").text(), other);
  EXPECT_TRUE(host.call(empty, "setVoice", {Value("")}).boolean());
  EXPECT_EQ(host.call(empty, "voice").text(), DefaultVoice());
  plugin_test::Console console;
  EXPECT_FALSE(host.call(empty, "startSpeakingString", {Value("words"), Value("")}).boolean());
  EXPECT_EQ(console.stop(), std::vector<std::string>{});
}

TEST(SynthesizerLifecycleTest, ARefusedVoiceLeavesNoSynthesizerUntilAValidOneIsGiven) {
  auto& host = SpeechHost();
  Object object = host.newObject(kClass, {Value("org.example.no-such-voice")});
  EXPECT_EQ(SynthesizerOf(object), nil);
  const std::string voice = OtherVoice();
  host.call(object, "NSSpeechSynthesizerZQV", {Value(voice)});
  ASSERT_NE(SynthesizerOf(object), nil);
  EXPECT_EQ(host.call(object, "voice").text(), voice);
}

TEST(SynthesizerLifecycleTest,
     ASecondConstructorCallReleasesTheFirstSynthesizerAndClearsItsTarget) {
  auto& host = SpeechHost();
  Object object = host.newObject(kClass);
  id first = zqv::rt::retain(SynthesizerOf(object));
  plugin_test::Recording recording;
  host.call(object, "NSSpeechSynthesizerZQV");
  EXPECT_EQ(recording.count("MyNSSpeechSynthesizer", "release"), 1u);
  id second = SynthesizerOf(object);
  ASSERT_NE(second, nil);
  EXPECT_NE(second, first);
  EXPECT_EQ(TargetOf(first), nullptr);
  EXPECT_EQ(TargetOf(second), object.get());
  EXPECT_EQ(zqv::rt::retainCount(first), 1u);
  zqv::rt::release(first);
}

TEST(SynthesizerLifecycleTest, DestroyingAnObjectReleasesItsSynthesizerOnceAndSendsNothingElse) {
  auto& host = SpeechHost();
  Object object = host.newObject(kClass);
  id synthesizer = zqv::rt::retain(SynthesizerOf(object));
  plugin_test::Recording recording;
  object.reset();
  std::vector<std::string> sent;
  for (const auto& message : zqv::platform::testing::recordedMessages()) {
    if (message.receiverClass == "MyNSSpeechSynthesizer") sent.push_back(message.selector);
  }
  EXPECT_EQ(sent, std::vector<std::string>{"release"});
  // A callback that still arrives cannot reach the destroyed object.
  EXPECT_EQ(TargetOf(synthesizer), nullptr);
  const auto before = TestHooks::counters();
  send<void>(synthesizer, sel(zqv::platform::kDidFinishSpeakingSelector), synthesizer, YES);
  send<void>(synthesizer, sel(zqv::platform::kDidEncounterSyncMessageSelector), synthesizer,
             zqv::rt::stringWithUTF8("late"));
  EXPECT_EQ(TestHooks::counters().lockObjectCalls, before.lockObjectCalls);
  EXPECT_EQ(TestHooks::counters().stringsBuilt, before.stringsBuilt);
  EXPECT_EQ(send<BOOL>(synthesizer, sel("respondsToSelector:"),
                       sel(zqv::platform::kDidFinishSpeakingSelector)),
            NO);
  zqv::rt::release(synthesizer);
}

TEST(SynthesizerLifecycleTest, WithoutThePlatformClassConstructorsSendNothing) {
  PLUGIN_TEST_IN_FRESH_PROCESS({
    auto& host = SpeechHost();
    zqv::platform::testing::hideClass("NSSpeechSynthesizer", true);
    plugin_test::Recording recording;
    Object plain = host.newObject(kClass);
    Object withVoice = host.newObject(kClass, {Value("org.example.voice")});
    EXPECT_EQ(SynthesizerOf(plain), nil);
    EXPECT_EQ(SynthesizerOf(withVoice), nil);
    EXPECT_EQ(recording.count("", "defaultVoice"), 0u);
    EXPECT_EQ(recording.count("MyNSSpeechSynthesizer", "alloc"), 0u);
    EXPECT_EQ(recording.count("", "initWithVoice:"), 0u);
    EXPECT_EQ(recording.count("NSSpeechSynthesizer", "alloc"), 0u);
    EXPECT_EQ(host.call(plain, "isSpeaking").boolean(), false);
    // Platform support has started all the same.
    EXPECT_EQ(Depth(), 1);
  });
}

// ---- Delegate answers and event delivery ----------------------------------------------------

const auto& kDelegateSelectors = zqv::platform::kSpeechDelegateSelectors;

BOOL Responds(id synthesizer, const char* selector) {
  return send<BOOL>(synthesizer, sel("respondsToSelector:"), sel(selector));
}

TEST(DelegateTest, AnswersYesExactlyForTheEventsThatHaveAHandler) {
  auto& host = SpeechHost();
  Object object = host.newObject(kClass);
  id synthesizer = SynthesizerOf(object);
  for (const char* selector : kDelegateSelectors) EXPECT_EQ(Responds(synthesizer, selector), 0);
  host.on(object, "didFinishSpeaking", [](const std::vector<Value>&) {});
  EXPECT_EQ(Responds(synthesizer, zqv::platform::kDidFinishSpeakingSelector), 1);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(Responds(synthesizer, kDelegateSelectors[i]), 0);
  // Other selectors get the platform's answer, as exactly 0 or 1.
  EXPECT_EQ(Responds(synthesizer, "volume"), 1);
  EXPECT_EQ(Responds(synthesizer, "noSuchMessage:"), 0);
  host.off(object, "didFinishSpeaking");
  EXPECT_EQ(Responds(synthesizer, zqv::platform::kDidFinishSpeakingSelector), 0);
}

TEST(DelegateTest, AnswersNoForDelegateCallbacksBeforeItHasATarget) {
  SpeechHost().newObject(kClass);  // defines the class
  Class cls = zqv::rt::lookUpClass("MyNSSpeechSynthesizer");
  id bare = send<id>(send<id>(cls, sel("alloc")), sel("initWithVoice:"), nil);
  ASSERT_NE(bare, nil);
  EXPECT_EQ(TargetOf(bare), nullptr);
  for (const char* selector : kDelegateSelectors) EXPECT_EQ(Responds(bare, selector), 0);
  EXPECT_EQ(Responds(bare, "isSpeaking"), 1);
  zqv::rt::release(bare);
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    object_ = SpeechHost().newObject(kClass);
    synthesizer_ = SynthesizerOf(object_);
    ASSERT_NE(synthesizer_, nil);
  }
  // Attaches a handler that keeps what it received and what the family looked like meanwhile.
  void Listen(const char* event) {
    SpeechHost().on(object_, event, [this](const std::vector<Value>& values) {
      received_ = values;
      depthInside_ = Depth();
      holdsInside_ = object_.holdCount();
      stringsAliveInside_ = TestHooks::counters().stringsAlive;
    });
  }
  Object object_;
  id synthesizer_ = nil;
  std::vector<Value> received_;
  SInt32 depthInside_ = 0;
  std::int32_t holdsInside_ = 0;
  std::size_t stringsAliveInside_ = 0;
};

TEST_F(DeliveryTest, FinishAndPhonemeWordsArriveAsBooleanAndSignedInteger) {
  Listen("didFinishSpeaking");
  const auto holdsBefore = object_.holdCount();
  for (BOOL finished : {YES, NO}) {
    send<void>(synthesizer_, sel(zqv::platform::kDidFinishSpeakingSelector), synthesizer_,
               finished);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].boolean(), finished == YES);
  }
  EXPECT_EQ(depthInside_, 2);
  EXPECT_EQ(holdsInside_, holdsBefore + 1);
  EXPECT_EQ(Depth(), 1);
  EXPECT_EQ(object_.holdCount(), holdsBefore);

  Listen("willSpeakPhoneme");
  for (auto [opcode, expected] : {std::pair<std::int16_t, std::int32_t>{-1, -1},
                                  {0x7FFF, 0x7FFF},
                                  {0, 0},
                                  {INT16_MIN, INT16_MIN}}) {
    send<void>(synthesizer_, sel(zqv::platform::kWillSpeakPhonemeSelector), synthesizer_, opcode);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].integer(), expected);
  }
}

TEST_F(DeliveryTest, AWordEventCarriesItsRangeAndTheWholeText) {
  Listen("willSpeakWord");
  const auto before = TestHooks::counters();
  send<void>(synthesizer_, sel(zqv::platform::kWillSpeakWordSelector), synthesizer_, NSRange{6, 7},
             zqv::rt::stringWithUTF8("Hello, w\xC3\xB6rld!"));
  ASSERT_EQ(received_.size(), 3u);
  EXPECT_EQ(received_[0].integer(), 6);
  EXPECT_EQ(received_[1].integer(), 7);
  EXPECT_EQ(received_[2].text(), "Hello, w\xC3\xB6rld!");
  EXPECT_EQ(stringsAliveInside_, before.stringsAlive + 1);
  const auto after = TestHooks::counters();
  EXPECT_EQ(after.unlockStringCalls, before.unlockStringCalls + 1);
  EXPECT_EQ(after.stringsAlive, before.stringsAlive);
}

TEST_F(DeliveryTest, NilOrEmptyMessagesArriveAsTheEmptyStringAndAreNotReleased) {
  Listen("didEncounterSyncMessage");
  for (id message : {id{nil}, zqv::rt::stringWithUTF8("")}) {
    const auto before = TestHooks::counters();
    send<void>(synthesizer_, sel(zqv::platform::kDidEncounterSyncMessageSelector), synthesizer_,
               message);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_TRUE(received_[0].isNullString());
    EXPECT_EQ(TestHooks::counters().unlockStringCalls, before.unlockStringCalls);
    EXPECT_EQ(TestHooks::counters().stringsBuilt, before.stringsBuilt);
  }
  send<void>(synthesizer_, sel(zqv::platform::kDidEncounterSyncMessageSelector), synthesizer_,
             zqv::rt::stringWithUTF8("mark 1"));
  EXPECT_EQ(received_.at(0).text(), "mark 1");
}

TEST_F(DeliveryTest, AnErrorEventCarriesIndexTextAndMessageReleasedAfterwards) {
  Listen("didEncounterErrorAtIndex");
  const auto before = TestHooks::counters();
  send<void>(synthesizer_, sel(zqv::platform::kDidEncounterErrorSelector), synthesizer_,
             std::uint32_t{0xFFFFFFFFu}, zqv::rt::stringWithUTF8("the text"),
             zqv::rt::stringWithUTF8("bad input"));
  ASSERT_EQ(received_.size(), 3u);
  EXPECT_EQ(received_[0].integer(), -1);  // bit for bit
  EXPECT_EQ(received_[1].text(), "the text");
  EXPECT_EQ(received_[2].text(), "bad input");
  EXPECT_EQ(stringsAliveInside_, before.stringsAlive + 2);
  const auto after = TestHooks::counters();
  EXPECT_EQ(after.unlockStringCalls, before.unlockStringCalls + 2);
  EXPECT_EQ(after.stringsAlive, before.stringsAlive);
}

TEST_F(DeliveryTest, ACallbackWithoutHandlerTouchesNeitherDepthNorHolds) {
  const auto before = TestHooks::counters();
  send<void>(synthesizer_, sel(zqv::platform::kDidFinishSpeakingSelector), synthesizer_, YES);
  send<void>(synthesizer_, sel(zqv::platform::kWillSpeakWordSelector), synthesizer_, NSRange{0, 1},
             zqv::rt::stringWithUTF8("a"));
  send<void>(synthesizer_, sel(zqv::platform::kDidEncounterErrorSelector), synthesizer_,
             std::uint32_t{0}, zqv::rt::stringWithUTF8("a"), zqv::rt::stringWithUTF8("b"));
  send<void>(synthesizer_, sel(zqv::platform::kDidEncounterSyncMessageSelector), synthesizer_,
             zqv::rt::stringWithUTF8("a"));
  const auto after = TestHooks::counters();
  EXPECT_EQ(after.stringsBuilt, before.stringsBuilt);
  EXPECT_EQ(after.lockObjectCalls, before.lockObjectCalls);
  EXPECT_EQ(Depth(), 1);
}

TEST(SpeakingTest, TheScriptedEngineDeliversEachWordAndTheFinish) {
  auto& host = SpeechHost();
  Object object = host.newObject(kClass);
  std::vector<std::tuple<int, int, std::string>> words;
  std::optional<bool> finished;
  host.on(object, "willSpeakWord", [&](const std::vector<Value>& v) {
    words.emplace_back(v.at(0).integer(), v.at(1).integer(), v.at(2).text());
  });
  host.on(object, "didFinishSpeaking",
          [&](const std::vector<Value>& v) { finished = v.at(0).boolean(); });
  ASSERT_TRUE(host.call(object, "startSpeakingString", {Value("Hello world")}).boolean());
  EXPECT_TRUE(host.runEventLoopUntil([&] { return finished.has_value(); }, 20.0));
  EXPECT_EQ(finished, true);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], std::make_tuple(0, 5, std::string("Hello world")));
  EXPECT_EQ(words[1], std::make_tuple(6, 5, std::string("Hello world")));
  EXPECT_EQ(Depth(), 1);
}

// ---- Instance methods -----------------------------------------------------------------------

TEST(MethodsTest, WithoutASynthesizerEveryMethodIsNeutralAndConvertsNothing) {
  auto& host = SpeechHost();
  Object object = host.newObject(kClass, {Value("org.example.no-such-voice")});
  ASSERT_EQ(SynthesizerOf(object), nil);
  plugin_test::Recording recording;
  const std::string voice = DefaultVoice();
  plugin_test::Console console;
  EXPECT_FALSE(host.call(object, "isSpeaking").boolean());
  EXPECT_FALSE(host.call(object, "usesFeedbackWindow").boolean());
  EXPECT_FALSE(host.call(object, "startSpeakingString", {Value("text")}).boolean());
  EXPECT_FALSE(
      host.call(object, "startSpeakingString", {Value("text"), Value("file:///tmp/x.aiff")})
          .boolean());
  EXPECT_FALSE(host.call(object, "startSpeakingString",
                         {Value("text"), Value(zqv::host::FolderItem{"/tmp/x.aiff"})})
                   .boolean());
  EXPECT_FALSE(host.call(object, "setVoice", {Value(voice)}).boolean());
  EXPECT_TRUE(host.call(object, "voice").isNullString());
  EXPECT_TRUE(host.call(object, "phonemesFromText", {Value("text")}).isNullString());
  EXPECT_EQ(host.get(object, "volume").number(), 0.0);
  EXPECT_EQ(host.get(object, "rate").number(), 0.0);
  host.set(object, "volume", Value(0.5));
  host.set(object, "rate", Value(200.0));
  host.call(object, "pauseSpeakingAtBoundary", {Value(1)});
  host.call(object, "stopSpeakingAtBoundary", {Value(1)});
  host.call(object, "continueSpeaking");
  host.call(object, "stopSpeaking");
  host.call(object, "setUsesFeedbackWindow", {Value(true)});
  EXPECT_TRUE(console.stop().empty());  // the folder item was never converted
  for (const auto& message : zqv::platform::testing::recordedMessages()) {
    EXPECT_NE(message.receiverClass, "MyNSSpeechSynthesizer") << message.selector;
  }
}

// What the replaced setters received.
float gFloatArgument = 0;
int gIntArgument = 0;
id gObjectArgument = reinterpret_cast<id>(1);
id gSecondObjectArgument = reinterpret_cast<id>(1);

TEST(MethodsTest, RateAndVolumeAreNarrowedOnTheWayInAndWidenedOnTheWayOut) {
  auto& host = SpeechHost();
  Object object = host.newObject(kClass);
  {
    ReplacedMethod setVolume(
        PlatformSynthesizer(), "setVolume:", +[](id, SEL, float value) { gFloatArgument = value; });
    host.set(object, "volume", Value(0.1));
    EXPECT_EQ(static_cast<double>(gFloatArgument), 0.100000001490116119384765625);
  }
  {
    ReplacedMethod volume(
        PlatformSynthesizer(), "volume", +[](id, SEL) { return 0.5f; });
    EXPECT_EQ(host.get(object, "volume").number(), 0.5);
  }
  {
    ReplacedMethod rate(
        PlatformSynthesizer(), "rate", +[](id, SEL) { return 0.7f; });
    EXPECT_EQ(host.get(object, "rate").number(), 0.699999988079071044921875);
  }
  host.set(object, "volume", Value(0.25));
  EXPECT_EQ(host.get(object, "volume").number(), 0.25);
}

TEST(MethodsTest, AMessageTheSynthesizerDoesNotRespondToIsNotSent) {
  auto& host = SpeechHost();
  Object object = host.newObject(kClass);
  RemovedMethod volume(PlatformSynthesizer(), "volume");
  RemovedMethod setRate(PlatformSynthesizer(), "setRate:");
  RemovedMethod phonemes(PlatformSynthesizer(), "phonemesFromText:");
  plugin_test::Recording recording;
  EXPECT_EQ(host.get(object, "volume").number(), 0.0);
  host.set(object, "rate", Value(300.0));
  EXPECT_TRUE(host.call(object, "phonemesFromText", {Value("hello")}).isNullString());
  EXPECT_EQ(recording.count("MyNSSpeechSynthesizer", "volume"), 0u);
  EXPECT_EQ(recording.count("MyNSSpeechSynthesizer", "setRate:"), 0u);
  EXPECT_EQ(recording.count("MyNSSpeechSynthesizer", "phonemesFromText:"), 0u);
  EXPECT_GE(recording.count("MyNSSpeechSynthesizer", "respondsToSelector:"), 3u);
}

TEST(MethodsTest, ArgumentsArePassedAsTheyAre) {
  auto& host = SpeechHost();
  Object object = host.newObject(kClass);
  {
    ReplacedMethod pause(
        PlatformSynthesizer(),
        "pauseSpeakingAtBoundary:", +[](id, SEL, int boundary) { gIntArgument = boundary; });
    host.call(object, "pauseSpeakingAtBoundary", {Value(7)});
    EXPECT_EQ(gIntArgument, 7);
  }
  {
    ReplacedMethod setVoice(
        PlatformSynthesizer(), "setVoice:", +[](id, SEL, id voice) {
          gObjectArgument = voice;
          return YES;
        });
    for (const Value& empty : {Value::nullString(), Value("")}) {
      gObjectArgument = reinterpret_cast<id>(1);
      EXPECT_TRUE(host.call(object, "setVoice", {empty}).boolean());
      EXPECT_EQ(gObjectArgument, nil);
    }
  }
  {
    ReplacedMethod start(
        PlatformSynthesizer(), "startSpeakingString:toURL:", +[](id, SEL, id text, id url) {
          gObjectArgument = zqv::rt::retain(text);
          gSecondObjectArgument = url;
          return NO;
        });
    for (const Value& empty : {Value::nullString(), Value("")}) {
      gSecondObjectArgument = reinterpret_cast<id>(1);
      EXPECT_FALSE(host.call(object, "startSpeakingString", {Value("words"), empty}).boolean());
      EXPECT_EQ(zqv::rt::toUTF8(gObjectArgument), "words");
      EXPECT_EQ(gSecondObjectArgument, nil);
      zqv::rt::release(gObjectArgument);
    }
  }
  {
    ReplacedMethod setFlag(
        PlatformSynthesizer(),
        "setUsesFeedbackWindow:", +[](id, SEL, BOOL flag) { gIntArgument = flag; });
    host.call(object, "setUsesFeedbackWindow", {Value(true)});
    EXPECT_EQ(gIntArgument, 1);
  }
}

TEST(MethodsTest, AnExceptionDuringAStartReachesTheHost) {
  auto& host = SpeechHost();
  Object object = host.newObject(kClass);
  ReplacedMethod start(
      PlatformSynthesizer(), "startSpeakingString:", +[](id, SEL, id) -> BOOL {
        zqv::rt::raiseException("NSGenericException", "cannot speak");
      });
  plugin_test::Console console;
  try {
    host.call(object, "startSpeakingString", {Value("text")});
    ADD_FAILURE() << "no exception reached the host";
  } catch (const HostException& e) {
    EXPECT_EQ(e.className(), "NSExceptionZQV");
    EXPECT_EQ(e.property("Reason"), "cannot speak");
  }
  EXPECT_EQ(console.stop().size(), 2u);
}

TEST(MethodsTest, SpeaksIntoAFileNamedByAUrlOrAFolderItem) {
  auto& host = SpeechHost();
  const fs::path folder = fs::temp_directory_path() / ("zqv-speech-" + std::to_string(getpid()));
  fs::create_directories(folder);
  Object object = host.newObject(kClass);
  bool finished = false;
  host.on(object, "didFinishSpeaking", [&](const std::vector<Value>&) { finished = true; });

  const fs::path byUrl = folder / "by-url.wav";
  ASSERT_TRUE(host.call(object, "startSpeakingString",
                        {Value("Into a file"), Value("file://" + byUrl.string())})
                  .boolean());
  EXPECT_TRUE(host.runEventLoopUntil([&] { return finished; }, 20.0));
  EXPECT_GT(fs::file_size(byUrl), 44u);

  finished = false;
  const fs::path byItem = folder / "by-item.aiff";
  plugin_test::Console console;
  ASSERT_TRUE(host.call(object, "startSpeakingString",
                        {Value("Into a file"), Value(zqv::host::FolderItem{byItem.string()})})
                  .boolean());
  auto lines = console.stop();
  EXPECT_TRUE(host.runEventLoopUntil([&] { return finished; }, 20.0));
  EXPECT_GT(fs::file_size(byItem), 54u);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "ZQV Debug: REALFSRefFromFolderItem got ref and name");
  fs::remove_all(folder);
}

}  // namespace

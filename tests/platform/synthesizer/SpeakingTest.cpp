// Speaking aloud through NSSpeechSynthesizer on the real engine: words, finish, stop, pause,
// boundaries, odd texts and the life of a synthesizer that is released while it speaks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "SpeechTestSupport.h"
#include "zqv/speech_events.h"
#include "zqv/testing/platform_testing.h"

namespace speechtest {
namespace {

struct WordCase {
  const char* text;
  std::vector<const char*> words;
};

class WordsTest : public ::testing::TestWithParam<WordCase> {};

TEST_P(WordsTest, EachWordArrivesOnceInOrderWithItsRangeThenFinishYes) {
  PoolScope pool;
  Synth synth;
  ASSERT_NE(synth.object(), nil);
  const std::u16string text = utf16(GetParam().text);
  ASSERT_TRUE(synth.speak(text));
  ASSERT_TRUE(synth.waitForFinish());
  const Recorder& r = synth.recorder();
  std::vector<std::u16string> expected;
  for (const char* w : GetParam().words) expected.push_back(utf16(w));
  EXPECT_EQ(r.words(), expected);
  std::uint32_t end = 0;
  for (const Event& e : r.of(Event::kWord)) {
    EXPECT_GE(e.location, end) << "words overlap or go back";
    end = e.location + e.length;
    EXPECT_LE(end, text.size());
    EXPECT_EQ(e.sender, synth.object());
  }
  ASSERT_EQ(r.finishes(), 1);
  EXPECT_EQ(r.events.back().kind, Event::kFinish);
  EXPECT_TRUE(r.events.back().finished);
  EXPECT_FALSE(synth.isSpeaking());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WordsTest,
    ::testing::Values(WordCase{"Hello world. This is a test.",
                               {"Hello", "world", "This", "is", "a", "test"}},
                      WordCase{"I have 42 cats and 1,234 dogs.",
                               {"I", "have", "42", "cats", "and", "1,234", "dogs"}},
                      WordCase{"I like 🍕 and 😀 a lot.", {"I", "like", "🍕", "and", "😀", "a", "lot"}},
                      WordCase{"Καλημέρα κόσμε. Ένα δύο.", {"Καλημέρα", "κόσμε", "Ένα", "δύο"}},
                      WordCase{"Привет мир. Как дела?", {"Привет", "мир", "Как", "дела"}},
                      WordCase{"𝒜𝒷𝒸 and 𝔡𝔢𝔣 end.", {"𝒜𝒷𝒸", "and", "𝔡𝔢𝔣", "end"}}));

TEST(Speaking, NilTextAnswersNoAndSendsNothing) {
  PoolScope pool;
  Synth synth;
  EXPECT_EQ(send<BOOL>(synth.object(), sel("startSpeakingString:"), id(nil)), NO);
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 0.1);
  EXPECT_TRUE(synth.recorder().events.empty());
  EXPECT_FALSE(synth.isSpeaking());
}

TEST(Speaking, EmptyTextFinishesYesAfterTheCallReturns) {
  PoolScope pool;
  Synth synth;
  ASSERT_TRUE(synth.speak(std::string()));
  EXPECT_TRUE(synth.recorder().events.empty()) << "the finish must be posted, not sent at once";
  EXPECT_TRUE(synth.isSpeaking());
  ASSERT_TRUE(synth.waitForFinish(5));
  ASSERT_EQ(synth.recorder().events.size(), 1u);
  EXPECT_TRUE(synth.recorder().events[0].finished);
  EXPECT_FALSE(synth.isSpeaking());
}

TEST(Speaking, StopFinishesNoAndIsSpeakingLastsUntilTheFinishIsDelivered) {
  PoolScope pool;
  Synth synth;
  ASSERT_TRUE(synth.speak("This is a rather long sentence that will be stopped early on."));
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return !synth.recorder().of(Event::kWord).empty(); }, 10));
  send<void>(synth.object(), sel("stopSpeaking"));
  EXPECT_TRUE(synth.isSpeaking());
  ASSERT_TRUE(synth.waitForFinish(5));
  EXPECT_FALSE(synth.recorder().events.back().finished);
  EXPECT_EQ(synth.recorder().finishes(), 1);
  EXPECT_LT(synth.recorder().words().size(), 5u);
  EXPECT_FALSE(synth.isSpeaking());
}

// Stopped inside the handler of a word, a phoneme or a sync mark, speech aloud delivers nothing
// more but its finish (NO), whatever was heard and not yet delivered. Stopping again in the same
// handler changes nothing of that.
TEST(Speaking, AStopInsideAnEventHandlerIsTheLastEventButTheFinish) {
  PoolScope pool;
  const std::string text = "One two three four. [[sync 0x00000007]]Five six seven eight.";
  struct Case {
    Event::Kind kind;
    int nth;
  } cases[] = {{Event::kWord, 2}, {Event::kPhoneme, 6}, {Event::kSync, 0}, {Event::kWord, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " #" + std::to_string(c.nth));
    Synth synth;
    StopInHandler stop(synth.recorder(), c.kind, c.nth,
                       [](id sender) { send<void>(sender, sel("stopSpeaking")); });
    ASSERT_TRUE(synth.speak(text));
    ASSERT_TRUE(synth.waitForFinish(20));
    EXPECT_EQ(stop.afterStop(synth.recorder()), "");
  }
}

// One sentence that takes far longer than the engine's lead over playback: while the first
// synthesizer speaks it, a second one started at the same moment must be served too, not only
// once the first is done with its sentence.
TEST(Speaking, ALongSentenceDoesNotHoldBackAnotherSynthesizer) {
  PoolScope pool;
  const std::string sentence =
      "This sentence is long enough to take well over six seconds to speak aloud at the usual "
      "rate, so that the engine is far ahead of playback long before it reaches its end, and "
      "then it goes on for a good while longer with many more words than anyone would say.";
  Synth first;
  Synth second;
  ASSERT_TRUE(first.speak(sentence));
  ASSERT_TRUE(second.speak(sentence));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] {
        return !first.recorder().of(Event::kWord).empty() &&
               !second.recorder().of(Event::kWord).empty();
      },
      10));
  const double start = std::chrono::duration<double>(started.time_since_epoch()).count();
  // Before the engine cut long pieces, the second synthesizer's first word came only after the
  // first had been synthesised several seconds ahead (2.2 s here); both now start together.
  EXPECT_LT(second.recorder().of(Event::kWord).front().time - start, 1.0);
  EXPECT_LT(first.recorder().of(Event::kWord).front().time - start, 1.0);
  // Both go on to speak every word in order once playback catches up with the cut.
  send<void>(first.object(), sel("stopSpeaking"));
  ASSERT_TRUE(first.waitForFinish(5));
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return second.recorder().of(Event::kWord).size() >= 41; }, 30));
  const auto words = second.recorder().words();
  EXPECT_EQ(words[0], u"This");
  EXPECT_EQ(words[40], u"good");
  send<void>(second.object(), sel("stopSpeaking"));
  ASSERT_TRUE(second.waitForFinish(5));
}

// An utterance far ahead of playback, or paused, holds no engine: a second synthesizer started
// meanwhile speaks its first word as it would alone, and the first goes on with every word once,
// in order. An SSML document and a sentence too long for one stretch of the lead are each one
// piece, inside which the engine would otherwise wait. A paused document holds no engine worker
// either (the suite runs this with a pool of one worker too); one far ahead keeps its worker
// while it is spoken, so that case needs a second one.
TEST(Speaking, AnUtteranceFarAheadOrPausedDoesNotHoldBackAnotherSynthesizer) {
  std::string document = "<speak>";
  std::string sentence;
  for (int i = 0; i < 30; ++i) {
    document += "<s>Sentence " + std::to_string(i + 1) +
                " of a document that is spoken far ahead of playback.</s>";
    sentence += "clause " + std::to_string(i + 1) + " of a sentence that never seems to end, ";
  }
  document += "</speak>";
  sentence += "and then it does.";
  struct Case {
    const char* what;
    std::string text;
    bool pause;
    bool needsTwoWorkers;
  };
  const Case cases[] = {
      {"an SSML document, paused", document, true, false},
      {"an SSML document, far ahead", document, false, true},
      {"a long sentence, paused", sentence, true, false},
  };
  const char* workers = std::getenv("ZQV_ENGINE_WORKERS");
  const bool oneWorker = workers != nullptr && std::string(workers) == "1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsTwoWorkers && oneWorker) continue;
    PoolScope pool;
    Synth first;
    ASSERT_TRUE(first.speak(c.text));
    ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
        [&] { return !first.recorder().of(Event::kWord).empty(); }, 10));
    if (c.pause) send<void>(first.object(), sel("pauseSpeakingAtBoundary:"), 0);
    // Long enough for the engine to reach its lead over playback inside the piece.
    zqv::platform::runCurrentEventLoopUntil([] { return false; }, 1.0);
    const std::size_t before = first.recorder().words().size();

    Synth second;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(second.speak("Served while the other one waits."));
    ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
        [&] { return !second.recorder().of(Event::kWord).empty(); }, 10))
        << "the first utterance held the engine";
    std::printf("%s: the second synthesizer's first word came %.3f s after it started\n", c.what,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    ASSERT_TRUE(second.waitForFinish());
    EXPECT_TRUE(second.recorder().events.back().finished);
    if (c.pause) {
      EXPECT_EQ(first.recorder().words().size(), before) << "words went on while paused";
      send<void>(first.object(), sel("continueSpeaking"));
    }
    ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
        [&] { return first.recorder().words().size() > before + 3; }, 10));
    std::uint32_t end = 0;
    for (const Event& e : first.recorder().of(Event::kWord)) {
      EXPECT_GE(e.location, end) << "a word came twice or out of order";
      end = e.location + e.length;
    }
    send<void>(first.object(), sel("stopSpeaking"));
    ASSERT_TRUE(first.waitForFinish(5));
  }
}

TEST(Speaking, StartingAgainStopsThePreviousUtterance) {
  PoolScope pool;
  Synth synth;
  ASSERT_TRUE(synth.speak("The first text is long enough to be cut off by the second one."));
  ASSERT_TRUE(synth.speak("Second."));
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return synth.recorder().finishes() == 2; }, 10));
  std::vector<Event> finishes = synth.recorder().of(Event::kFinish);
  EXPECT_FALSE(finishes[0].finished);
  EXPECT_TRUE(finishes[1].finished);
  EXPECT_EQ(synth.recorder().words().back(), u"Second");
  EXPECT_FALSE(synth.isSpeaking());
}

TEST(Speaking, PauseHoldsTheWordsAndContinueResumesWhereItPaused) {
  PoolScope pool;
  Synth synth;
  ASSERT_TRUE(synth.speak("One two three four five six seven eight nine ten."));
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return synth.recorder().words().size() >= 2; }, 10));
  send<void>(synth.object(), sel("pauseSpeakingAtBoundary:"), 0);
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 0.1);
  const std::size_t atPause = synth.recorder().words().size();
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 0.8);
  EXPECT_EQ(synth.recorder().words().size(), atPause) << "words went on while paused";
  EXPECT_TRUE(synth.isSpeaking());
  EXPECT_EQ(synth.recorder().finishes(), 0);
  send<void>(synth.object(), sel("continueSpeaking"));
  ASSERT_TRUE(synth.waitForFinish());
  EXPECT_TRUE(synth.recorder().events.back().finished);
  EXPECT_EQ(synth.recorder().words().size(), 10u);
}

// Aloud, the events' place in the audio is the timeline as heard: it runs with the clock
// while playing, stands still while paused, and the finish comes at the end of what was heard.
TEST(Speaking, EventsTellWhereTheyAreInTheAudioAsHeard) {
  PoolScope pool;
  HeardAudio heard;
  Synth synth;
  ASSERT_TRUE(synth.speak("One two three four five. Six seven eight nine ten."));
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return synth.recorder().words().size() >= 3; }, 10));
  send<void>(synth.object(), sel("pauseSpeakingAtBoundary:"), 0);
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 1.0);
  send<void>(synth.object(), sel("continueSpeaking"));
  ASSERT_TRUE(synth.waitForFinish());
  const std::vector<Event> words = synth.recorder().of(Event::kWord);
  ASSERT_EQ(words.size(), 10u);
  for (std::size_t i = 1; i < words.size(); ++i) {
    EXPECT_GT(words[i].audio, words[i - 1].audio) << i;
    EXPECT_EQ(words[i].sentence, i < 5 ? 0 : 1) << i;
  }
  // Between the first and the third word nothing paused: audio and clock agree. Across the
  // pause, the clock ran a second longer than the audio.
  const double playing = (words[2].time - words[0].time) - (words[2].audio - words[0].audio);
  EXPECT_NEAR(playing, 0, 0.2);
  const double paused = (words[9].time - words[0].time) - (words[9].audio - words[0].audio);
  EXPECT_NEAR(paused, 1.0, 0.3);
  const Event& finish = synth.recorder().events.back();
  ASSERT_EQ(finish.kind, Event::kFinish);
  EXPECT_NEAR(finish.audio, double(heard.samples().size()) / 22050, 0.05);
  EXPECT_GT(finish.audio, words.back().audio);
}

TEST(Speaking, StopAtWordBoundaryEndsAfterTheCurrentWord) {
  PoolScope pool;
  Synth synth;
  ASSERT_TRUE(synth.speak("Alpha bravo charlie delta echo foxtrot golf hotel."));
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return synth.recorder().words().size() >= 2; }, 10));
  send<void>(synth.object(), sel("stopSpeakingAtBoundary:"), 1);
  const std::size_t atRequest = synth.recorder().words().size();
  ASSERT_TRUE(synth.waitForFinish(5));
  EXPECT_FALSE(synth.recorder().events.back().finished);
  EXPECT_EQ(synth.recorder().words().size(), atRequest);
}

TEST(Speaking, StopAtSentenceBoundaryEndsAfterTheCurrentSentence) {
  PoolScope pool;
  Synth synth;
  ASSERT_TRUE(synth.speak("One two three four five. Six seven eight. Nine ten."));
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return synth.recorder().words().size() >= 1; }, 10));
  send<void>(synth.object(), sel("stopSpeakingAtBoundary:"), 2);
  ASSERT_TRUE(synth.waitForFinish(10));
  EXPECT_FALSE(synth.recorder().events.back().finished);
  EXPECT_EQ(synth.recorder().words(),
            (std::vector<std::u16string>{u"One", u"two", u"three", u"four", u"five"}));
}

TEST(Speaking, PauseAtSentenceBoundaryThenContinue) {
  PoolScope pool;
  Synth synth;
  ASSERT_TRUE(synth.speak("One two three. Four five."));
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return synth.recorder().words().size() >= 1; }, 10));
  send<void>(synth.object(), sel("pauseSpeakingAtBoundary:"), 2);
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 1.5);
  EXPECT_EQ(synth.recorder().words(), (std::vector<std::u16string>{u"One", u"two", u"three"}));
  EXPECT_TRUE(synth.isSpeaking());
  send<void>(synth.object(), sel("continueSpeaking"));
  ASSERT_TRUE(synth.waitForFinish());
  EXPECT_TRUE(synth.recorder().events.back().finished);
  EXPECT_EQ(synth.recorder().words().size(), 5u);
}

TEST(Speaking, UnknownBoundaryStopsAtOnce) {
  PoolScope pool;
  Synth synth;
  ASSERT_TRUE(synth.speak("Alpha bravo charlie delta echo foxtrot golf hotel india."));
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return synth.recorder().words().size() >= 1; }, 10));
  send<void>(synth.object(), sel("stopSpeakingAtBoundary:"), 7);
  ASSERT_TRUE(synth.waitForFinish(5));
  EXPECT_FALSE(synth.recorder().events.back().finished);
  EXPECT_LT(synth.recorder().words().size(), 4u);
}

TEST(Speaking, ReleasedWhileSpeakingDeliversNothingMore) {
  // Many short lives: under the address sanitizer this also shows leaks and use after free.
  const int rounds = std::getenv("ZQV_RELEASE_ROUNDS") != nullptr
                         ? std::atoi(std::getenv("ZQV_RELEASE_ROUNDS"))
                         : 1000;
  int late = 0;
  for (int i = 0; i < rounds; ++i) {
    PoolScope pool;
    Synth synth;
    ASSERT_TRUE(synth.speak(i % 2 == 0 ? "Short text." : "Another one here."));
    if (i % 3 == 0) {
      zqv::platform::runCurrentEventLoopUntil([&] { return !synth.recorder().events.empty(); },
                                              0.5);
    }
    synth.releaseNow();
    zqv::platform::runCurrentEventLoopUntil([] { return false; }, 0.002);
    late += synth.recorder().eventsAfterRelease;
  }
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 0.2);
  EXPECT_EQ(late, 0);
}

TEST(Speaking, AHugeTextStartsAndStops) {
  PoolScope pool;
  Synth synth;
  std::string text;
  while (text.size() < 10u * 1024 * 1024) text += "Words words words, and more words. ";
  ASSERT_TRUE(synth.speak(text));
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return synth.recorder().words().size() >= 3; }, 60));
  send<void>(synth.object(), sel("stopSpeaking"));
  ASSERT_TRUE(synth.waitForFinish(5));
  EXPECT_FALSE(synth.recorder().events.back().finished);
}

TEST(Speaking, PhonemesArriveWithKnownOpcodes) {
  PoolScope pool;
  Synth synth;
  ASSERT_TRUE(synth.speak("Hello world, the quick brown fox jumps over the lazy dog."));
  ASSERT_TRUE(synth.waitForFinish());
  std::vector<Event> phonemes = synth.recorder().of(Event::kPhoneme);
  ASSERT_GT(phonemes.size(), 20u);
  for (const Event& e : phonemes) EXPECT_NE(e.opcode, -1) << "a phoneme without opcode";
}

// A subclass defined at run time, as a plug-in does: an instance variable of its own, its own
// initWithVoice: and respondsToSelector:, and itself as its delegate.
Class gSubclass = nil;
std::ptrdiff_t gTargetOffset = -1;
int gSubclassInits = 0;

id subInitWithVoice(id self, SEL cmd, id voice) {
  ++gSubclassInits;
  return zqv::rt::sendSuper<id>(gSubclass, self, cmd, voice);
}
BOOL subResponds(id self, SEL, SEL selector) {
  if (zqv::rt::ivar<Recorder*>(self, gTargetOffset) == nullptr &&
      std::string(zqv::rt::selName(selector)).rfind("speechSynthesizer:", 0) == 0) {
    return NO;
  }
  return zqv::rt::instancesRespond(zqv::rt::getClass(self), selector) ? YES : NO;
}
void subDidFinish(id self, SEL, id, BOOL finished) {
  Event e(Event::kFinish);
  e.finished = finished == YES;
  zqv::rt::ivar<Recorder*>(self, gTargetOffset)->events.push_back(e);
}
void subWord(id self, SEL, id, NSRange range, id) {
  Event e(Event::kWord);
  e.location = range.location;
  e.length = range.length;
  zqv::rt::ivar<Recorder*>(self, gTargetOffset)->events.push_back(e);
}

TEST(Speaking, ARunTimeSubclassWithItsOwnStateSpeaksAndIsItsOwnDelegate) {
  PoolScope pool;
  if (gSubclass == nil) {
    Class c = zqv::rt::allocateClassPair(zqv::rt::lookUpClass("NSSpeechSynthesizer"),
                                         "TestSubclassedSynthesizer");
    zqv::rt::addIvar(c, "target", sizeof(void*), alignof(void*), "^{REALobjectStruct=}");
    zqv::rt::addMethod(c, sel("initWithVoice:"), reinterpret_cast<IMP>(&subInitWithVoice), "@@:@");
    zqv::rt::addMethod(c, sel("respondsToSelector:"), reinterpret_cast<IMP>(&subResponds), "c@::");
    zqv::rt::addMethod(c, sel(zqv::platform::kDidFinishSpeakingSelector),
                       reinterpret_cast<IMP>(&subDidFinish), "v@:@c");
    zqv::rt::addMethod(c, sel(zqv::platform::kWillSpeakWordSelector),
                       reinterpret_cast<IMP>(&subWord), "v@:@{_NSRange=II}@");
    zqv::rt::registerClassPair(c);
    gSubclass = c;
    gTargetOffset = zqv::rt::ivarOffset(c, "target");
  }
  Recorder recorder;
  id synth = send<id>(send<id>(gSubclass, sel("alloc")), sel("initWithVoice:"), id(nil));
  ASSERT_NE(synth, nil);
  EXPECT_EQ(gSubclassInits, 1);
  zqv::rt::ivar<Recorder*>(synth, gTargetOffset) = &recorder;
  send<void>(synth, sel("setDelegate:"), synth);
  ASSERT_EQ(send<BOOL>(synth, sel("startSpeakingString:"), zqv::rt::stringWithUTF8("Two words.")),
            YES);
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil([&] { return recorder.done(); }, 10));
  EXPECT_EQ(recorder.of(Event::kWord).size(), 2u);
  EXPECT_TRUE(recorder.events.back().finished);
  // With the target cleared, the delegate refuses the callbacks and nothing arrives.
  zqv::rt::ivar<Recorder*>(synth, gTargetOffset) = nullptr;
  ASSERT_EQ(send<BOOL>(synth, sel("startSpeakingString:"), zqv::rt::stringWithUTF8("More.")), YES);
  zqv::platform::runCurrentEventLoopUntil(
      [&] { return send<BOOL>(synth, sel("isSpeaking")) == NO; }, 10);
  EXPECT_EQ(send<BOOL>(synth, sel("isSpeaking")), NO);
  EXPECT_EQ(recorder.events.size(), 3u);
  zqv::rt::release(synth);
}

}  // namespace
}  // namespace speechtest

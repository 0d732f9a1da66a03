// Rate and volume changed while a synthesizer speaks, aloud and into a file, and file renders
// paused and continued at each boundary. A change takes effect from the next word; no word is
// announced twice or left out; audio that the change does not concern is exactly what it would
// have been without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <numeric>

#include "SpeechTestSupport.h"
#include "zqv/testing/platform_testing.h"
#include "zqv/testing/scripted_engine.h"

namespace speechtest {
namespace {

namespace fs = std::filesystem;
namespace scripted = zqv::engine::scripted;

bool waitForWords(Synth& synth, std::size_t count, double seconds = 30) {
  return zqv::platform::runCurrentEventLoopUntil(
      [&] { return synth.recorder().words().size() >= count; }, seconds);
}

void idle(double seconds) {
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, seconds);
}

void setRate(Synth& synth, float rate) { send<void>(synth.object(), sel("setRate:"), rate); }
void setVolume(Synth& synth, float volume) {
  send<void>(synth.object(), sel("setVolume:"), volume);
}

std::size_t firstDifference(const std::vector<std::int16_t>& a,
                            const std::vector<std::int16_t>& b) {
  std::size_t n = std::min(a.size(), b.size());
  auto it = std::mismatch(a.begin(), a.begin() + std::ptrdiff_t(n), b.begin());
  return std::size_t(it.first - a.begin());
}

// ---- Speaking aloud on the scripted engine: each word is a tone, so what was heard shows the
// rate (the tone's length) and the volume (its peak) of every word.

struct Tone {
  std::size_t length = 0;
  int peak = 0;
};

// The tones of `samples`: runs of sound between stretches of at least 60 silent samples (the
// gap between two words at 2000 words per minute is 96).
std::vector<Tone> tones(const std::vector<std::int16_t>& samples) {
  std::vector<Tone> out;
  std::size_t silent = 0;
  std::size_t start = 0, end = 0;
  bool inTone = false;
  int peak = 0;
  for (std::size_t i = 0; i <= samples.size(); ++i) {
    const bool sound = i < samples.size() && std::abs(samples[i]) > 1;
    if (sound) {
      if (!inTone) start = i;
      inTone = true;
      silent = 0;
      end = i + 1;
      peak = std::max(peak, int(std::abs(samples[i])));
    } else if (inTone && (++silent >= 60 || i == samples.size())) {
      out.push_back({end - start, peak});
      inTone = false;
      peak = 0;
    }
  }
  return out;
}

struct ToneCase {
  const char* name;
  float rate;    // set after the first word is heard (0: not changed)
  float volume;  // likewise
  double expectedSeconds;
  int expectedPeak;
};

class AloudScriptedChangeTest : public ::testing::TestWithParam<ToneCase> {
 protected:
  void SetUp() override {
    scripted::Script script;
    script.secondsPerWord = 0.3;
    script.secondsBetweenWords = 0.05;
    script.framesPerCall = 1102;  // 50 ms, as espeak-ng gives them here
    scripted::setScript(script);
    zqv::platform::testing::useSpeechEngine("scripted");
  }
  void TearDown() override { zqv::platform::testing::useSpeechEngine(nullptr); }
  PoolScope pool_;
};

TEST_P(AloudScriptedChangeTest, WordsAfterTheNextAreHeardWithTheNewSettings) {
  const ToneCase& c = GetParam();
  const std::vector<std::u16string> expected{u"one", u"two",   u"three", u"four", u"five",
                                             u"six", u"seven", u"eight", u"nine", u"ten"};
  HeardAudio heard;
  Synth synth;
  ASSERT_TRUE(synth.speak("one two three four five six seven eight nine ten"));
  ASSERT_TRUE(waitForWords(synth, 1));
  if (c.rate != 0) {
    setRate(synth, c.rate);
    EXPECT_EQ(send<float>(synth.object(), sel("rate")), c.rate);
  }
  if (c.volume != 0) {
    setVolume(synth, c.volume);
    EXPECT_EQ(send<float>(synth.object(), sel("volume")), c.volume);
  }
  ASSERT_TRUE(synth.waitForFinish());
  EXPECT_TRUE(synth.recorder().events.back().finished);
  EXPECT_EQ(synth.recorder().words(), expected) << "a word was announced twice or left out";

  std::vector<Tone> t = tones(heard.samples());
  ASSERT_EQ(t.size(), expected.size()) << "a word was heard twice or not at all";
  const double rate = 22050;
  EXPECT_NEAR(double(t[0].length), 0.3 * rate, 2) << "the word being heard was changed";
  EXPECT_NEAR(t[0].peak, 8000, 80);
  for (std::size_t i = 2; i < t.size(); ++i) {
    EXPECT_NEAR(double(t[i].length), c.expectedSeconds * rate, 2) << "word " << i;
    EXPECT_NEAR(t[i].peak, c.expectedPeak, c.expectedPeak / 50 + 1) << "word " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AloudScriptedChangeTest,
    ::testing::Values(ToneCase{"Faster", 350, 0, 0.15, 8000},
                      ToneCase{"Slower", 100, 0, 0.525, 8000},
                      // Beyond the engine: spoken at its fastest, answered as set.
                      ToneCase{"BeyondTheEngine", 10000, 0, 0.3 * 175 / 2000, 8000},
                      ToneCase{"Quieter", 0, 0.25f, 0.3, 2000},
                      ToneCase{"FasterAndQuieter", 350, 0.5f, 0.15, 4000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Speaking aloud on espeak-ng.

constexpr const char* kSentence =
    "Alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november "
    "oscar papa.";

struct Timing {
  std::vector<std::u16string> words;
  std::vector<double> times;  // of the word events, from the first
  double total = 0;           // from the first word event to the finish
};

// Speaks kSentence at `rate`, changed to `changedTo` once the first word is heard (0: never).
Timing speakTimed(float rate, float changedTo) {
  PoolScope pool;
  Synth synth;
  setRate(synth, rate);
  Timing timing;
  if (!synth.speak(kSentence)) return timing;
  if (changedTo != 0) {
    if (!waitForWords(synth, 1)) return timing;
    setRate(synth, changedTo);
  }
  if (!synth.waitForFinish()) return timing;
  const Recorder& r = synth.recorder();
  std::vector<Event> words = r.of(Event::kWord);
  timing.words = r.words();
  for (const Event& e : words) timing.times.push_back(e.time - words.front().time);
  timing.total = r.events.back().time - words.front().time;
  return timing;
}

// Mean time from one word to the next, from word `from` on.
double spacing(const Timing& t, std::size_t from) {
  return (t.times.back() - t.times[from]) / double(t.times.size() - 1 - from);
}

struct RateCase {
  float from;
  float to;
};

class AloudRateChangeTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(AloudRateChangeTest, WordsComeAtTheNewPaceAndTheWholeTakesAccordingly) {
  static std::map<float, Timing> references;
  for (float rate : {GetParam().from, GetParam().to}) {
    if (!references.count(rate)) references[rate] = speakTimed(rate, 0);
  }
  const Timing& before = references[GetParam().from];
  const Timing& after = references[GetParam().to];
  const Timing changed = speakTimed(GetParam().from, GetParam().to);
  ASSERT_EQ(before.words.size(), 16u);
  ASSERT_EQ(changed.words, before.words) << "a word was announced twice or left out";

  const double expected = spacing(after, 2);
  EXPECT_GT(std::abs(spacing(before, 2) - expected), expected * 0.4) << "rates too alike";
  EXPECT_NEAR(spacing(changed, 2), expected, expected * 0.12);
  // The first word at the old pace, the rest at the new one.
  const double total = before.times[1] + (after.total - after.times[1]);
  EXPECT_NEAR(changed.total, total, total * 0.1);
}

INSTANTIATE_TEST_SUITE_P(Rates, AloudRateChangeTest,
                         ::testing::Values(RateCase{175, 350}, RateCase{350, 140}));

double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  to = std::min(to, s.size());
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

TEST(AloudVolumeChange, TheSpeechHeardAfterTheNextWordIsQuieter) {
  auto speak = [](float changedTo) {
    PoolScope pool;
    HeardAudio heard;
    Synth synth;
    EXPECT_TRUE(synth.speak(kSentence));
    if (changedTo != 0) {
      EXPECT_TRUE(waitForWords(synth, 1));
      setVolume(synth, changedTo);
    }
    EXPECT_TRUE(synth.waitForFinish());
    EXPECT_EQ(synth.recorder().words().size(), 16u);
    return heard.samples();
  };
  const std::vector<std::int16_t> loud = speak(0);
  const std::vector<std::int16_t> changed = speak(0.25f);
  const std::size_t second = 22050;
  ASSERT_GT(loud.size(), 3 * second);
  EXPECT_NEAR(double(changed.size()), double(loud.size()), 0.01 * second);
  // The first word as loud as ever; from the third on, a quarter of it.
  EXPECT_NEAR(rms(changed, 0, second / 5) / rms(loud, 0, second / 5), 1.0, 0.1);
  EXPECT_NEAR(rms(changed, second, changed.size()) / rms(loud, second, loud.size()), 0.25, 0.04);
}

// ---- Rendering into a file on the scripted engine, which synthesises slowly enough here for
// the test to act during the render. Each word is a tone: the file shows the rate and volume of
// every word.

constexpr std::size_t kSentences = 20;

// kSentences sentences of nine words; with commands, rate changes and sync points among them.
std::string longText(bool commands) {
  std::string text;
  for (std::size_t i = 0; i < kSentences; ++i) {
    if (commands && i % 7 == 2) text += "[[sync " + std::to_string(i) + "; rate 230]]";
    if (commands && i % 7 == 4) text += "[[rset]]";
    text += "The quick brown fox jumps over the lazy dog. ";
  }
  return text;
}

struct Rendered {
  std::vector<std::int16_t> samples;
  std::vector<std::u16string> words;
  std::size_t syncs = 0;
  bool finished = false;
};

// Renders `text`; once `wordsFirst` word events have come, `act` is called with the
// synthesizer.
template <class F>
Rendered render(const std::string& text, float rate, float volume, F&& act,
                std::size_t wordsFirst = 1) {
  PoolScope pool;
  Synth synth;
  setRate(synth, rate);
  setVolume(synth, volume);
  fs::path path = tempFolder("change") / "c.wav";
  Rendered out;
  if (!synth.render(text, path)) return out;
  if (!waitForWords(synth, wordsFirst)) return out;
  act(synth);
  if (!synth.waitForFinish()) return out;
  out.finished = synth.recorder().events.back().finished;
  out.words = synth.recorder().words();
  out.syncs = synth.recorder().of(Event::kSync).size();
  out.samples = readSamples(path);
  fs::remove_all(path.parent_path());
  return out;
}

Rendered render(const std::string& text, float rate = 175, float volume = 1) {
  return render(text, rate, volume, [](Synth&) {});
}

class ScriptedRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted::Script script;
    script.framesPerCall = 1102;  // 50 ms, as espeak-ng gives them here
    script.synthesisSecondsPerWord = 0.005;
    scripted::setScript(script);
    zqv::platform::testing::useSpeechEngine("scripted");
  }
  void TearDown() override { zqv::platform::testing::useSpeechEngine(nullptr); }
  PoolScope pool_;
};

struct RenderChangeCase {
  const char* name;
  bool commands;
  float rate;
  float volume;
  double expectedSeconds;  // of each tone after the change
  int expectedPeak;
};

class RenderChangeTest : public ScriptedRenderTest,
                         public ::testing::WithParamInterface<RenderChangeCase> {};

TEST_P(RenderChangeTest, WordsFromTheNextSynthesisedOnHaveTheNewSettings) {
  const RenderChangeCase& c = GetParam();
  const std::string text = longText(c.commands);
  const Rendered reference = render(text);
  std::size_t wordsBefore = 0;
  const Rendered changed = render(
      text, 175, 1,
      [&](Synth& s) {
        wordsBefore = s.recorder().words().size();
        if (c.rate != 0) setRate(s, c.rate);
        if (c.volume != 0) setVolume(s, c.volume);
      },
      2);
  ASSERT_TRUE(changed.finished);
  ASSERT_EQ(reference.words.size(), kSentences * 9);
  EXPECT_EQ(changed.words, reference.words) << "a word was announced twice or left out";
  EXPECT_EQ(changed.syncs, reference.syncs);
  std::vector<Tone> t = tones(changed.samples);
  ASSERT_EQ(t.size(), reference.words.size()) << "a word was written twice or not at all";
  // Every tone is whole, with the old settings up to a word, with the new ones from there on.
  std::size_t first = 0;
  while (first < t.size() && t[first].peak > 7900 && std::abs(double(t[first].length) - 2205) < 2) {
    ++first;
  }
  // The engine runs a few words ahead of the events that this thread has seen.
  EXPECT_GE(first, wordsBefore) << "a word synthesised before the change was changed";
  EXPECT_LE(first, wordsBefore + 4) << "the change came late";
  for (std::size_t i = first; i < t.size(); ++i) {
    EXPECT_NEAR(double(t[i].length), c.expectedSeconds * 22050, 2) << "word " << i;
    EXPECT_NEAR(t[i].peak, c.expectedPeak, c.expectedPeak / 50 + 1) << "word " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RenderChangeTest,
    ::testing::Values(RenderChangeCase{"Volume", false, 0, 0.25f, 0.1, 2000},
                      RenderChangeCase{"Rate", false, 350, 0, 0.05, 8000},
                      RenderChangeCase{"VolumeWithCommands", true, 0, 0.25f, 0.1, 2000},
                      RenderChangeCase{"RateWithCommands", true, 350, 0, 0.05, 8000}),
    [](const auto& info) { return std::string(info.param.name); });

struct PauseCase {
  int boundary;
  bool commands;
};

class RenderPauseTest : public ScriptedRenderTest,
                        public ::testing::WithParamInterface<PauseCase> {};

TEST_P(RenderPauseTest, HoldsAtTheBoundaryAndContinuesIntoTheSameFile) {
  const std::string text = longText(GetParam().commands);
  const Rendered reference = render(text);
  std::size_t wordsBefore = 0;
  std::size_t atPause = 0;
  const Rendered paused = render(
      text, 175, 1,
      [&](Synth& s) {
        wordsBefore = s.recorder().words().size();
        send<void>(s.object(), sel("pauseSpeakingAtBoundary:"), GetParam().boundary);
        idle(0.2);
        atPause = s.recorder().words().size();
        idle(0.2);
        EXPECT_EQ(s.recorder().words().size(), atPause) << "words went on while paused";
        EXPECT_EQ(s.recorder().finishes(), 0);
        EXPECT_TRUE(s.isSpeaking());
        send<void>(s.object(), sel("continueSpeaking"));
      },
      2);
  // The engine runs a few words ahead of the events that this thread has seen.
  EXPECT_GE(atPause, wordsBefore);
  if (GetParam().boundary == 2) {
    EXPECT_EQ(atPause % 9, 0u) << "not paused at the end of a sentence";
    EXPECT_LE(atPause, wordsBefore + 4 + 9);
  } else {
    EXPECT_LE(atPause, wordsBefore + 4) << "the pause came late";
  }
  ASSERT_TRUE(paused.finished);
  EXPECT_EQ(paused.words, reference.words);
  EXPECT_EQ(paused.syncs, reference.syncs);
  ASSERT_EQ(paused.samples.size(), reference.samples.size());
  EXPECT_EQ(firstDifference(paused.samples, reference.samples), reference.samples.size())
      << "the file is not what an uninterrupted render writes";
}

INSTANTIATE_TEST_SUITE_P(Boundaries, RenderPauseTest,
                         ::testing::Values(PauseCase{0, false}, PauseCase{1, false},
                                           PauseCase{2, false}, PauseCase{0, true},
                                           PauseCase{1, true}, PauseCase{2, true}));

TEST_F(ScriptedRenderTest, StoppedWhilePausedFinishesNoWithWhatWasWritten) {
  Synth synth;
  fs::path path = tempFolder("pause-stop") / "s.wav";
  ASSERT_TRUE(synth.render(longText(false), path));
  ASSERT_TRUE(waitForWords(synth, 1));
  send<void>(synth.object(), sel("pauseSpeakingAtBoundary:"), 1);
  idle(0.2);
  const std::size_t words = synth.recorder().words().size();
  send<void>(synth.object(), sel("stopSpeaking"));
  ASSERT_TRUE(synth.waitForFinish());
  EXPECT_FALSE(synth.recorder().events.back().finished);
  EXPECT_EQ(synth.recorder().words().size(), words);
  std::vector<Tone> t = tones(readSamples(path));
  EXPECT_EQ(t.size(), words) << "the file does not hold the words written before the pause";
}

// ---- Rendering into a file on espeak-ng, which gives slightly different samples every time:
// levels and lengths are compared.

// The render is paused at a word, so that the change is made while it waits there, then it
// goes on: the change applies from that word. The texts are long enough that the render is
// still going when the first word has reached this thread, however many workers synthesise it.
constexpr int kChangeSentences = 150;
template <class F>
std::size_t pauseAndChange(Synth& s, F&& change) {
  send<void>(s.object(), sel("pauseSpeakingAtBoundary:"), 1);
  idle(0.2);
  const std::size_t words = s.recorder().words().size();
  change(s);
  send<void>(s.object(), sel("continueSpeaking"));
  return words;
}

TEST(EspeakRenderChange, AVolumeChangeMakesTheRestOfTheFileQuieter) {
  std::string text;
  for (int i = 0; i < kChangeSentences; ++i)
    text += "The quick brown fox jumps over the lazy dog. ";
  const Rendered loud = render(text);
  std::size_t wordsBefore = 0;
  const Rendered changed = render(text, 175, 1, [&](Synth& s) {
    wordsBefore = pauseAndChange(s, [](Synth& s) { setVolume(s, 0.25f); });
  });
  ASSERT_TRUE(changed.finished);
  EXPECT_EQ(changed.words, loud.words) << "a word was announced twice or left out";
  const std::size_t n = loud.samples.size();
  ASSERT_NEAR(double(changed.samples.size()), double(n), n * 0.001);
  // Windows of a tenth of a second that hold speech: as loud as before up to the word where
  // the render waited, a quarter of it after, and one window at most in between.
  const std::size_t w = 2205;
  std::vector<double> ratio;
  std::vector<std::size_t> at;
  for (std::size_t from = 0; from + w <= n; from += w) {
    const double level = rms(loud.samples, from, from + w);
    if (level < 1000) continue;
    ratio.push_back(rms(changed.samples, from, from + w) / level);
    at.push_back(from);
  }
  std::size_t loudWindows = 0;
  while (loudWindows < ratio.size() && std::abs(ratio[loudWindows] - 1) < 0.1) ++loudWindows;
  EXPECT_GT(loudWindows, 0u);
  ASSERT_LT(loudWindows, ratio.size()) << "the change never took effect";
  // Nine words take some three seconds.
  EXPECT_LT(double(at[loudWindows]), double(wordsBefore + 2) / 9 * 3 * 22050);
  // The engine's timing varies a little from one render to the next, which shows at the edges
  // of words: each window is near a quarter, the whole rest is a quarter.
  for (std::size_t i = loudWindows + 1; i < ratio.size(); ++i) {
    EXPECT_NEAR(ratio[i], 0.25, 0.12) << "at sample " << at[i];
  }
  const std::size_t rest = at[loudWindows] + w;
  EXPECT_NEAR(rms(changed.samples, rest, n) / rms(loud.samples, rest, n), 0.25, 0.02);
}

TEST(EspeakRenderChange, ARateChangeShortensTheRestOfTheFile) {
  std::string text;
  for (int i = 0; i < kChangeSentences; ++i)
    text += "The quick brown fox jumps over the lazy dog. ";
  const Rendered normal = render(text);
  const Rendered fast = render(text, 350);
  std::size_t wordsBefore = 0;
  const Rendered changed = render(text, 175, 1, [&](Synth& s) {
    wordsBefore = pauseAndChange(s, [](Synth& s) { setRate(s, 350); });
  });
  ASSERT_TRUE(changed.finished);
  EXPECT_EQ(changed.words, normal.words) << "a word was announced twice or left out";
  // The words written before the change at the old rate, the rest at the new one.
  const double share = double(wordsBefore) / double(normal.words.size());
  const double expected =
      share * double(normal.samples.size()) + (1 - share) * double(fast.samples.size());
  EXPECT_NEAR(double(changed.samples.size()), expected, expected * 0.05);
  EXPECT_LT(double(changed.samples.size()), double(normal.samples.size()) * 0.8);
}

TEST(EspeakRenderPause, PausedAtAWordThenContinuedTheFileIsWhole) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "The quick brown fox jumps over the lazy dog. ";
  const Rendered reference = render(text);
  std::size_t atPause = 0;
  const Rendered paused = render(text, 175, 1, [&](Synth& s) {
    send<void>(s.object(), sel("pauseSpeakingAtBoundary:"), 1);
    idle(0.2);
    atPause = s.recorder().words().size();
    idle(0.2);
    EXPECT_EQ(s.recorder().words().size(), atPause) << "words went on while paused";
    send<void>(s.object(), sel("continueSpeaking"));
  });
  EXPECT_LT(atPause, reference.words.size()) << "the render did not pause";
  ASSERT_TRUE(paused.finished);
  EXPECT_EQ(paused.words, reference.words);
  EXPECT_NEAR(double(paused.samples.size()), double(reference.samples.size()),
              reference.samples.size() * 0.001);
  EXPECT_NEAR(rms(paused.samples, 0, paused.samples.size()),
              rms(reference.samples, 0, reference.samples.size()),
              rms(reference.samples, 0, reference.samples.size()) * 0.01);
}

}  // namespace
}  // namespace speechtest

// Speaking aloud for real, end to end: a host program speaks through NSSpeechSynthesizerZQV with
// espeak-ng onto the sound server's null sink, while parec records the sink's monitor. What was
// recorded is compared with a file render of the same text and voice, and the events with the
// moments their sound was heard.
//
// The capture is put on the monotonic clock as MonitorCapture.h describes; event times are
// taken with the same clock when the host's handler runs, so neither sleeps nor the load of the
// machine enter the comparison.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/bundles/speech/synthesizer/MonitorCapture.h"
#include "tests/bundles/support/cocoa/PluginHost.h"
#include "tests/platform/engine/audio/AudioTestSupport.h"
#include "tests/support/SoundFiles.h"
#include "zqv/host/Runtime.h"

namespace {

using Clock = speech_test::CaptureClock;
using speech_test::kLoudSample;
using speech_test::LoudSpan;
using speech_test::MonitorCapture;
using zqv::host::Object;
using zqv::host::Value;
namespace audio_test = zqv::audio::test;

constexpr const char* kClass = "NSSpeechSynthesizerZQV";
constexpr const char* kVoice = "org.zqv.speech.voice.en-us";
// Begins with a voiced sound, so that the first word is loud from its first phoneme.
constexpr const char* kText =
    "Many voices read these words aloud, one after another, while the sound server records "
    "what is heard.";
constexpr int kWordsInText = 17;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The samples and rate of a mono audio file.
std::pair<std::vector<std::int16_t>, int> ReadAudio(const std::string& path) {
  int rate = 0;
  std::vector<std::int16_t> samples = zqv::test::readSoundFileSamples(path, &rate);
  return {samples, rate};
}

class AloudTest : public ::testing::Test {
 protected:
  // Uses the sound server that answers, or starts a private one when none does. Speech goes to
  // the server and nowhere else: a failure to reach it is an error, not the silent null sink.
  static void SetUpTestSuite() {
    ::setenv("ZQV_AUDIO_SINK", "pulse", 1);
    if (audio_test::runCommand("timeout 3 pactl info").status == 0) {
      available_ = true;
      return;
    }
    server_ = new audio_test::PrivateSoundServer;
    std::string why;
    if (!server_->start(&why)) {
      skipReason_ = "no sound server answered and none could be started: " + why;
      return;
    }
    ::setenv("PULSE_SERVER", server_->serverAddress().c_str(), 1);
    available_ = true;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!available_) GTEST_SKIP() << skipReason_;
    // Speech plays on the default sink, and the recording is of zqv_null's monitor.
    if (audio_test::runCommand("pactl info").output.find("Default Sink: zqv_null\n") ==
        std::string::npos) {
      GTEST_SKIP() << "the sound server's default sink is not zqv_null";
    }
    auto& host = plugin_test::Host();
    object_ = host.newObject(kClass, {Value(kVoice)});
    host.on(object_, "willSpeakWord", [this](const std::vector<Value>& v) {
      words_.push_back({Clock::now(), v.at(0).integer(), v.at(1).integer()});
    });
    host.on(object_, "didFinishSpeaking", [this](const std::vector<Value>& v) {
      finished_ = v.at(0).boolean();
      finishedAt_ = Clock::now();
    });
  }

  bool SpeakAndWait(const std::vector<Value>& args) {
    words_.clear();
    finished_.reset();
    auto& host = plugin_test::Host();
    if (!host.call(object_, "startSpeakingString", args).boolean()) return false;
    return host.runEventLoopUntil([&] { return finished_.has_value(); }, 60.0);
  }

  struct Word {
    Clock::time_point at;
    int position;
    int length;
  };

  static bool available_;
  static std::string skipReason_;
  static audio_test::PrivateSoundServer* server_;
  Object object_;
  std::vector<Word> words_;
  std::optional<bool> finished_;
  Clock::time_point finishedAt_;
};
bool AloudTest::available_ = false;
std::string AloudTest::skipReason_;
audio_test::PrivateSoundServer* AloudTest::server_ = nullptr;

TEST_F(AloudTest, WhatIsHeardIsTheTextAndEachWordEventComesAsItsSoundIsHeard) {
  ASSERT_EQ(plugin_test::Host().call(object_, "voice").text(), kVoice);

  // The reference: the same text and voice rendered into a file through the same class.
  audio_test::TempFolder folder;
  const std::string reference = folder / "reference.wav";
  ASSERT_TRUE(SpeakAndWait({Value(kText), Value("file://" + reference)}));
  ASSERT_EQ(finished_, true);
  auto [rendered, rate] = ReadAudio(reference);
  ASSERT_GT(rate, 0) << "cannot read " << reference;
  auto renderedSpan = LoudSpan(rendered);
  ASSERT_TRUE(renderedSpan.has_value()) << "the file render is silent";
  const double renderedSeconds = double(renderedSpan->second - renderedSpan->first) / rate;

  MonitorCapture capture(rate);
  ASSERT_TRUE(capture.waitUntilRecording()) << "parec delivers nothing";
  ASSERT_TRUE(SpeakAndWait({Value(kText)}));
  // The sink has played out everything once didFinishSpeaking has come; a little more is
  // recorded to show that nothing follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.stop();

  ASSERT_EQ(finished_, true);
  const std::vector<std::int16_t> heard = capture.samples();
  auto span = LoudSpan(heard);
  ASSERT_TRUE(span.has_value()) << "the capture is silent (" << heard.size() << " samples in "
                                << capture.chunkCount() << " chunks)";
  const double heardSeconds = double(span->second - span->first) / rate;
  EXPECT_NEAR(heardSeconds, renderedSeconds, 0.1 * renderedSeconds)
      << "heard " << heardSeconds << " s, the file holds " << renderedSeconds << " s";

  const Clock::time_point onset = capture.timeOf(span->first);
  const Clock::time_point end = capture.timeOf(span->second);
  ASSERT_EQ(words_.size(), std::size_t(kWordsInText));
  const double gap = Ms(words_.front().at - onset);
  const double trailingMs = 1000.0 * double(rendered.size() - renderedSpan->second) / rate;
  std::printf(
      "first word event - onset of sound: %+.1f ms; finish - end of sound: %+.1f ms (the file "
      "has %.1f ms after its last sound); last word event %.1f ms before the end of sound; "
      "heard %.3f s, file %.3f s\n",
      gap, Ms(finishedAt_ - end), trailingMs, Ms(end - words_.back().at), heardSeconds,
      renderedSeconds);
  RecordProperty("first_word_gap_ms", std::to_string(gap));
  EXPECT_EQ(words_.front().position, 0);
  EXPECT_EQ(words_.front().length, 4);
  EXPECT_LE(std::abs(gap), 50.0) << "the first word event came " << gap
                                 << " ms after the onset of sound (negative: before it)";

  // Every word in order, each while the sound plays.
  for (std::size_t i = 1; i < words_.size(); ++i) {
    SCOPED_TRACE("word " + std::to_string(i));
    EXPECT_GE(words_[i].position, words_[i - 1].position + words_[i - 1].length);
    EXPECT_GE(words_[i].at, words_[i - 1].at);
    EXPECT_LE(words_[i].at, end);
  }
  // The last word ("heard.") comes as it is heard, not with the first ones.
  EXPECT_GE(Ms(words_.back().at - end), -1000.0);

  // The finish comes once everything has been heard, the silence that ends the text included,
  // and not long after.
  EXPECT_GE(Ms(finishedAt_ - end), 0.0) << "didFinishSpeaking came before the sound ended";
  EXPECT_LE(Ms(finishedAt_ - end), trailingMs + 200.0);
}

// Stopping and pausing act on what the sink plays at once, not after the audio already queued.
TEST_F(AloudTest, StopAndPauseSilenceTheSinkAtOnce) {
  auto& host = plugin_test::Host();
  // Only loudness matters here, so the capture's rate need not be the stream's.
  MonitorCapture capture(22050);
  ASSERT_TRUE(capture.waitUntilRecording()) << "parec delivers nothing";
  words_.clear();
  finished_.reset();
  std::string text;
  for (int i = 0; i < 6; ++i) text += std::string(kText) + " ";
  ASSERT_TRUE(host.call(object_, "startSpeakingString", {Value(text)}).boolean());
  ASSERT_TRUE(host.runEventLoopUntil([&] { return words_.size() >= 4; }, 20.0));
  host.call(object_, "pauseSpeakingAtBoundary", {Value(0)});
  const Clock::time_point pausedAt = Clock::now();
  host.runEventLoop(0.6);
  EXPECT_TRUE(host.call(object_, "isSpeaking").boolean());
  const std::size_t wordsWhilePaused = words_.size();
  host.call(object_, "continueSpeaking");
  const Clock::time_point continuedAt = Clock::now();
  ASSERT_TRUE(host.runEventLoopUntil([&] { return words_.size() >= wordsWhilePaused + 4; }, 20.0));
  host.call(object_, "stopSpeaking");
  const Clock::time_point stoppedAt = Clock::now();
  ASSERT_TRUE(host.runEventLoopUntil([&] { return finished_.has_value(); }, 20.0));
  const std::size_t wordsAtFinish = words_.size();
  host.runEventLoop(0.4);
  capture.stop();

  EXPECT_EQ(finished_, false);
  EXPECT_EQ(words_.size(), wordsAtFinish) << "word events came after didFinishSpeaking";
  const std::vector<std::int16_t> s = capture.samples();
  // Times of the loud samples heard in [from, to).
  auto loudIn = [&](Clock::time_point from, Clock::time_point to) {
    std::vector<Clock::time_point> times;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const Clock::time_point at = capture.timeOf(i);
      if (std::abs(int(s[i])) > kLoudSample && at >= from && at < to) times.push_back(at);
    }
    return times;
  };
  constexpr auto kAtOnce = std::chrono::milliseconds(50);
  ASSERT_FALSE(loudIn(Clock::time_point{}, pausedAt).empty()) << "nothing was heard";
  auto duringPause = loudIn(pausedAt + kAtOnce, continuedAt);
  EXPECT_TRUE(duringPause.empty())
      << "sound went on " << Ms(duringPause.back() - pausedAt) << " ms after the pause";
  for (const Word& word : words_) {
    EXPECT_FALSE(word.at > pausedAt + kAtOnce && word.at < continuedAt)
        << "a word event came " << Ms(word.at - pausedAt) << " ms into the pause";
  }
  auto resumed = loudIn(continuedAt, continuedAt + std::chrono::milliseconds(500));
  ASSERT_FALSE(resumed.empty()) << "speech did not go on after continueSpeaking";
  auto afterStop = loudIn(stoppedAt + kAtOnce, Clock::time_point::max());
  EXPECT_TRUE(afterStop.empty()) << "sound went on " << Ms(afterStop.back() - stoppedAt)
                                 << " ms after the stop";
  std::printf("heard again %.1f ms after continueSpeaking\n", Ms(resumed.front() - continuedAt));
}

}  // namespace

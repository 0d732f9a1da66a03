#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "engine/audio/AudioOutput.h"

namespace zqv::audio {
namespace {

using Clock = std::chrono::steady_clock;
using test::runCommand;
using test::tone;

constexpr int kRate = 22050;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
std::uint64_t framesIn(Clock::duration d) { return static_cast<std::uint64_t>(seconds(d) * kRate); }
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::unique_ptr<AudioStream> openNull() {
  auto stream = audioDriverNamed("null")->openStream({kRate, 1});
  EXPECT_TRUE(stream.ok()) << stream.status().message();
  return stream.ok() ? std::move(*stream) : nullptr;
}

TEST(AudioDriverTable, DriversByName) {
  ASSERT_NE(audioDriverNamed("pulse"), nullptr);
  ASSERT_NE(audioDriverNamed("null"), nullptr);
  EXPECT_STREQ(audioDriverNamed("pulse")->name(), "pulse");
  EXPECT_STREQ(audioDriverNamed("null")->name(), "null");
  EXPECT_EQ(audioDriverNamed("Pulse"), nullptr);
  EXPECT_EQ(audioDriverNamed(""), nullptr);
}

// The position is bounded by the real time that passed between the write and the reading, so
// the check is exact however the scheduler delays the test.
TEST(NullSink, ConsumesSamplesAtRealTime) {
  auto stream = openNull();
  std::vector<std::int16_t> samples = tone(2 * kRate, kRate);
  Clock::time_point beforeWrite = Clock::now();
  ASSERT_TRUE(stream->write(samples.data(), samples.size()));
  Clock::time_point afterWrite = Clock::now();
  EXPECT_EQ(stream->framesWritten(), samples.size());
  for (int round = 0; round < 3; ++round) {
    sleepMs(100);
    Clock::time_point beforeRead = Clock::now();
    std::uint64_t played = stream->framesPlayed();
    Clock::time_point afterRead = Clock::now();
    EXPECT_GE(played + 1, framesIn(beforeRead - afterWrite));
    EXPECT_LE(played, framesIn(afterRead - beforeWrite) + 1);
  }
}

TEST(NullSink, NeverPlaysMoreThanWasWrittenAndRestartsAfterRunningDry) {
  auto stream = openNull();
  std::vector<std::int16_t> samples = tone(kRate / 10, kRate);
  ASSERT_TRUE(stream->write(samples.data(), samples.size()));
  sleepMs(250);
  EXPECT_EQ(stream->framesPlayed(), samples.size());
  // The sink was idle: the new samples start playing now, not 150 ms in the past.
  Clock::time_point beforeWrite = Clock::now();
  ASSERT_TRUE(stream->write(samples.data(), samples.size()));
  sleepMs(20);
  std::uint64_t played = stream->framesPlayed();
  Clock::time_point afterRead = Clock::now();
  EXPECT_LE(played, samples.size() + framesIn(afterRead - beforeWrite) + 1);
  EXPECT_LT(played, 2 * samples.size());
}

TEST(NullSink, PauseHoldsThePositionAndDiscardDropsTheRest) {
  auto stream = openNull();
  std::vector<std::int16_t> samples = tone(2 * kRate, kRate);
  ASSERT_TRUE(stream->write(samples.data(), samples.size()));
  sleepMs(100);
  stream->setPaused(true);
  std::uint64_t held = stream->framesPlayed();
  EXPECT_GT(held, 0u);
  sleepMs(150);
  EXPECT_EQ(stream->framesPlayed(), held);
  stream->setPaused(false);
  sleepMs(100);
  std::uint64_t resumed = stream->framesPlayed();
  EXPECT_GT(resumed, held);
  // Paused time does not count: the position is behind real time by at least the pause.
  EXPECT_LT(resumed, framesIn(std::chrono::milliseconds(400)));

  stream->discardQueued();
  std::uint64_t stopped = stream->framesPlayed();
  EXPECT_EQ(stream->framesWritten(), stopped);
  EXPECT_GE(stopped, resumed);
  sleepMs(100);
  EXPECT_EQ(stream->framesPlayed(), stopped);
  ASSERT_TRUE(stream->write(samples.data(), kRate / 10));
  EXPECT_EQ(stream->framesWritten(), stopped + kRate / 10);
  sleepMs(200);
  EXPECT_EQ(stream->framesPlayed(), stopped + kRate / 10);
}

// One thread writes while another polls, as the engine and the event poster do.
TEST(NullSink, PositionIsReadWhileAnotherThreadWrites) {
  auto stream = openNull();
  std::vector<std::int16_t> samples = tone(kRate / 100, kRate);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      stream->write(samples.data(), samples.size());
      sleepMs(1);
    }
    done = true;
  });
  std::uint64_t last = 0;
  while (!done) {
    std::uint64_t played = stream->framesPlayed();
    EXPECT_GE(played, last);
    last = played;
  }
  writer.join();
  EXPECT_LE(stream->framesPlayed(), stream->framesWritten());
  EXPECT_EQ(stream->framesWritten(), 50u * samples.size());
}

// ---- The sound server -------------------------------------------------------------------------

// Uses the sound server that answers, or starts a private one for these tests when none does.
class SoundServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto first = audioDriverNamed("pulse")->openStream({kRate, 1});
    if (first.ok()) {
      available_ = true;
      return;
    }
    const std::string error = first.status().message();
    server_ = new test::PrivateSoundServer;
    std::string why;
    if (!server_->start(&why)) {
      skipReason_ = "no sound server answered (" + error + ") and none could be started: " + why;
      return;
    }
    ::setenv("PULSE_SERVER", server_->serverAddress().c_str(), 1);
    auto second = audioDriverNamed("pulse")->openStream({kRate, 1});
    available_ = second.ok();
    if (!available_) {
      skipReason_ = "the private sound server did not take a stream: " + second.status().message();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!available_) GTEST_SKIP() << skipReason_;
  }

  std::unique_ptr<AudioStream> open() {
    auto stream = audioDriverNamed("pulse")->openStream({kRate, 1});
    EXPECT_TRUE(stream.ok()) << stream.status().message();
    return stream.ok() ? std::move(*stream) : nullptr;
  }

  // Waits until everything written has been played, or `limit` passed; answers the time taken.
  static double playToEnd(AudioStream& stream, double limit) {
    Clock::time_point start = Clock::now();
    while (stream.framesPlayed() < stream.framesWritten() &&
           seconds(Clock::now() - start) < limit) {
      sleepMs(5);
    }
    return seconds(Clock::now() - start);
  }

  static bool available_;
  static std::string skipReason_;
  static test::PrivateSoundServer* server_;
};
bool SoundServerTest::available_ = false;
std::string SoundServerTest::skipReason_;
test::PrivateSoundServer* SoundServerTest::server_ = nullptr;

// Records the default sink's monitor with parec.
class MonitorRecording {
 public:
  explicit MonitorRecording(std::string path) : path_(std::move(path)) {
    pid_ = test::spawn({"parec", "-d", "@DEFAULT_MONITOR@", "--format=s16le", "--channels=1",
                        "--rate=" + std::to_string(kRate), "--raw", "--latency-msec=20"},
                       path_);
  }
  ~MonitorRecording() { stop(); }
  // True once parec delivers samples.
  bool waitUntilRecording() {
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      struct stat status;
      if (::stat(path_.c_str(), &status) == 0 && status.st_size > 0) return true;
      sleepMs(10);
    }
    return false;
  }
  std::vector<std::int16_t> stop() {
    test::stopProcess(pid_, SIGINT);
    pid_ = -1;
    std::ifstream in(path_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::copy(bytes.begin(), bytes.begin() + samples.size() * 2,
              reinterpret_cast<char*>(samples.data()));
    return samples;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

TEST_F(SoundServerTest, PlaysTheToneToTheSinkInRealTime) {
  test::TempFolder folder;
  MonitorRecording recording(folder / "capture.raw");
  ASSERT_TRUE(recording.waitUntilRecording()) << "parec recorded nothing";
  auto stream = open();
  ASSERT_NE(stream, nullptr);
  std::vector<std::int16_t> samples = tone(kRate, kRate);
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(stream->write(samples.data(), samples.size()));
  // While it plays, the position never runs ahead of real time and trails it by no more than
  // the server's latency.
  std::uint64_t last = 0;
  while (stream->framesPlayed() < samples.size() && seconds(Clock::now() - start) < 3) {
    sleepMs(5);
    Clock::time_point before = Clock::now();
    std::uint64_t played = stream->framesPlayed();
    EXPECT_GE(played, last);
    last = played;
    EXPECT_LE(played, framesIn(before - start) + kRate / 100);
    if (played < samples.size() && seconds(before - start) > 0.3) {
      EXPECT_GE(played + framesIn(std::chrono::milliseconds(150)), framesIn(before - start));
    }
  }
  double took = seconds(Clock::now() - start);
  EXPECT_EQ(stream->framesPlayed(), samples.size());
  EXPECT_GT(took, 0.9);
  EXPECT_LT(took, 1.3);
  sleepMs(200);

  std::vector<std::int16_t> capture = recording.stop();
  auto loud = [](std::int16_t s) { return std::abs(static_cast<int>(s)) > 2000; };
  auto first = std::find_if(capture.begin(), capture.end(), loud);
  auto last_ = std::find_if(capture.rbegin(), capture.rend(), loud);
  ASSERT_NE(first, capture.end()) << "the capture is silent (" << capture.size() << " samples)";
  double heard = static_cast<double>(std::distance(first, last_.base())) / kRate;
  EXPECT_NEAR(heard, 1.0, 0.05);
  std::vector<float> part;
  for (auto it = first; it != last_.base(); ++it) part.push_back(*it / 32768.0f);
  EXPECT_NEAR(test::rms(part), 0.25 / std::sqrt(2.0), 0.03);
}

TEST_F(SoundServerTest, PauseHoldsAndDiscardDrops) {
  auto stream = open();
  ASSERT_NE(stream, nullptr);
  std::vector<std::int16_t> samples = tone(3 * kRate, kRate);
  ASSERT_TRUE(stream->write(samples.data(), samples.size()));
  sleepMs(300);
  stream->setPaused(true);
  sleepMs(50);
  std::uint64_t held = stream->framesPlayed();
  EXPECT_GT(held, framesIn(std::chrono::milliseconds(150)));
  sleepMs(300);
  EXPECT_LE(stream->framesPlayed(), held + kRate / 50);
  stream->setPaused(false);
  sleepMs(300);
  std::uint64_t resumed = stream->framesPlayed();
  EXPECT_GT(resumed, held + framesIn(std::chrono::milliseconds(150)));

  stream->discardQueued();
  std::uint64_t stopped = stream->framesPlayed();
  EXPECT_EQ(stream->framesWritten(), stopped);
  EXPECT_LT(stopped, samples.size());
  sleepMs(200);
  EXPECT_EQ(stream->framesPlayed(), stopped);
  // The stream goes on after a discard, counting on from where it stopped.
  ASSERT_TRUE(stream->write(samples.data(), kRate / 2)) << stream->lastError();
  EXPECT_EQ(stream->framesWritten(), stopped + kRate / 2);
  double took = playToEnd(*stream, 3);
  EXPECT_EQ(stream->framesPlayed(), stopped + kRate / 2);
  EXPECT_LT(took, 1.0);
}

// Several streams play at once: the server mixes them, so two half-second texts take half a
// second together, not one.
TEST_F(SoundServerTest, StreamsPlayAtTheSameTime) {
  auto a = open();
  auto b = open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::vector<std::int16_t> samples = tone(kRate / 2, kRate);
  ASSERT_TRUE(a->write(samples.data(), samples.size()));
  ASSERT_TRUE(b->write(samples.data(), samples.size()));
  double took = playToEnd(*a, 3);
  took = std::max(took, playToEnd(*b, 3));
  EXPECT_EQ(a->framesPlayed(), samples.size());
  EXPECT_EQ(b->framesPlayed(), samples.size());
  EXPECT_LT(took, 0.85);
}

// A stream whose server goes away says so by itself (the utterance can end at once rather than
// wait for playback that never comes), fails its writes with the cause, and the next stream
// connects again to the server that answers then.
TEST_F(SoundServerTest, AStreamWhoseServerGoesAwayFailsAndTheNextOneConnectsAgain) {
  test::PrivateSoundServer doomed;
  std::string why;
  if (!doomed.start(&why)) GTEST_SKIP() << "cannot start a second sound server: " << why;
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr) GTEST_SKIP() << "no sound server of the suite";
  std::string probe = std::string(ZQV_BUILD_DIR) + "/bin/zqv_audio_probe";
  auto result = runCommand("PULSE_SERVER=" + doomed.serverAddress() + " '" + probe +
                           "' server-gone " + std::to_string(doomed.pid()) + " " + server);
  EXPECT_NE(result.output.find("before=1 failedBefore=0 failed=1 after=0 error=the sound server "
                               "went away: "),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("reopened=1"), std::string::npos) << result.output;
}

// The sound server's client library is loaded when the server is first asked for, not with the
// platform: a process that only writes files never maps it (nor the libraries it brings).
TEST(SoundServerClient, IsLoadedOnlyWhenTheServerIsFirstAskedFor) {
  test::TempFolder folder;
  const std::string probe = std::string(ZQV_BUILD_DIR) + "/bin/zqv_audio_probe";
  const std::string output =
      runCommand("'" + probe + "' client '" + (folder / "tone.wav") + "'").output;
  EXPECT_NE(output.find("start=0 file=0 written=1 asked=1"), std::string::npos) << output;
}

// ---- The choice of driver, once per process (so each case runs in a child) --------------------

std::string probeSink(const std::string& environment) {
  std::string probe = std::string(ZQV_BUILD_DIR) + "/bin/zqv_audio_probe";
  return runCommand("env -u ZQV_AUDIO_SINK " + environment + " '" + probe + "' sink").output;
}

TEST(DefaultAudioDriver, TheSettingNamesTheDriver) {
  const std::string dead = "PULSE_SERVER=unix:/nonexistent/zqv/native";
  std::string output = probeSink("ZQV_AUDIO_SINK=null " + dead);
  EXPECT_NE(output.find("driver=null same=1"), std::string::npos) << output;
  EXPECT_EQ(output.find("No sound server"), std::string::npos) << output;

  // A named driver that cannot be opened is an error, not the null sink.
  output = probeSink("ZQV_AUDIO_SINK=pulse " + dead);
  EXPECT_NE(output.find("driver=none error=the audio sink \"pulse\" that ZQV_AUDIO_SINK names "
                        "cannot be opened: "),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("same=1"), std::string::npos) << output;

  // Any other name is a sink of the sound server, which has to answer to tell.
  output = probeSink("ZQV_AUDIO_SINK=speaker " + dead);
  EXPECT_NE(output.find("driver=none error=ZQV_AUDIO_SINK names the audio sink \"speaker\", "
                        "which is none of \"pulse\", \"null\", and the sound server, which may "
                        "have it, does not answer ("),
            std::string::npos)
      << output;
}

// A sink by its name, else by its name or description without regard to case, else by a part
// that only one of them holds.
TEST(SinkNamed, NameDescriptionOrAPartOfOne) {
  const std::vector<SoundServerSink> sinks = {
      {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", true},
      {"alsa_output.usb-Headset-00.analog-stereo", "USB Headset Analog Stereo", false},
      {"Headset", "Bluetooth Headset", false},
  };
  const struct {
    const char* wanted;
    const char* sink;  // the server's name of the sink found; null: an error
    const char* error;
  } cases[] = {
      {"Headset", "Headset", nullptr},  // a name exactly, though others hold it
      {"alsa_output.usb-Headset-00.analog-stereo", "alsa_output.usb-Headset-00.analog-stereo",
       nullptr},
      {"built-in audio analog stereo", "alsa_output.pci-0000_00_1f.3.analog-stereo", nullptr},
      {"bluetooth headset", "Headset", nullptr},
      {"usb", "alsa_output.usb-Headset-00.analog-stereo", nullptr},
      {"Built-in", "alsa_output.pci-0000_00_1f.3.analog-stereo", nullptr},
      {"headset", "Headset", nullptr},  // the whole name without regard to case wins over parts
      {"analog", nullptr,
       "names the audio sink \"analog\", which more than one sink of the sound "
       "server answers to: \"alsa_output.pci-0000_00_1f.3.analog-stereo\", "
       "\"alsa_output.usb-Headset-00.analog-stereo\""},
      {"hdmi", nullptr,
       "names an unknown audio sink \"hdmi\" (known sinks: \"pulse\", \"null\" and "
       "the sound server's \"alsa_output.pci-0000_00_1f.3.analog-stereo\", "
       "\"alsa_output.usb-Headset-00.analog-stereo\", \"Headset\")"},
  };
  for (const auto& c : cases) {
    StatusOr<std::string> found = sinkNamed(c.wanted, sinks);
    if (c.sink != nullptr) {
      ASSERT_TRUE(found.ok()) << c.wanted << ": " << found.status().message();
      EXPECT_EQ(*found, c.sink) << c.wanted;
    } else {
      ASSERT_FALSE(found.ok()) << c.wanted;
      EXPECT_EQ(found.status().message(), c.error) << c.wanted;
    }
  }
  EXPECT_NE(sinkNamed("x", {}).status().message().find("the sound server's none"),
            std::string::npos);
}

TEST(DefaultAudioDriver, WithoutAServerTheNullSinkIsAnnouncedOnce) {
  std::string output = probeSink("PULSE_SERVER=unix:/nonexistent/zqv/native");
  EXPECT_NE(output.find("driver=null same=1"), std::string::npos) << output;
  std::size_t first = output.find("No sound server answered");
  ASSERT_NE(first, std::string::npos) << output;
  EXPECT_NE(output.find("speech plays on the real-time null sink."), std::string::npos) << output;
  EXPECT_EQ(output.find("No sound server answered", first + 1), std::string::npos) << output;
}

// A server that takes a second to answer, as one may on a busy machine, is still the one speech
// plays on: the choice, made once a process, does not give up on it for the silent sink. The
// server is stopped for that second, so the probe's connection waits in its queue.
TEST(DefaultAudioDriver, ASlowServerIsStillChosen) {
  test::PrivateSoundServer server;
  std::string why;
  if (!server.start(&why)) GTEST_SKIP() << "no sound server could be started: " << why;
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  std::thread resume([&server] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::kill(server.pid(), SIGCONT);
  });
  const std::string output = probeSink("PULSE_SERVER=" + server.serverAddress());
  resume.join();
  EXPECT_NE(output.find("driver=pulse same=1"), std::string::npos) << output;
  EXPECT_EQ(output.find("No sound server answered"), std::string::npos) << output;
}

// The sinks of a server of the test's own, and the setting naming one of them by its
// description, or by none.
TEST(SoundServerSinks, ListedAndNamedByTheSetting) {
  test::PrivateSoundServer server;
  std::string why;
  if (!server.start(&why)) GTEST_SKIP() << "no sound server could be started: " << why;
  const std::string client = "PULSE_SERVER=" + server.serverAddress() + " ";
  ASSERT_EQ(runCommand(client + "pactl load-module module-null-sink sink_name=zqv_second "
                                "sink_properties=device.description=Second-Speaker")
                .status,
            0);
  ASSERT_EQ(runCommand(client + "pactl set-default-sink zqv_second").status, 0);
  std::string output = probeSink(client + "ZQV_AUDIO_SINK=second-speaker");
  EXPECT_NE(output.find("driver=pulse same=1"), std::string::npos) << output;
  output = probeSink(client + "ZQV_AUDIO_SINK=third");
  EXPECT_NE(output.find("driver=none error=ZQV_AUDIO_SINK names an unknown audio sink \"third\" "
                        "(known sinks: \"pulse\", \"null\" and the sound server's \"zqv_null\", "
                        "\"zqv_second\")"),
            std::string::npos)
      << output;
  // The list, default marked, and names as a host program checks them first.
  const std::string probe = std::string(ZQV_BUILD_DIR) + "/bin/zqv_audio_probe";
  output = runCommand(client + "'" + probe + "' sinks SECOND null zqv").output;
  EXPECT_EQ(output,
            "problem=\n"
            "zqv_null|Null Output|0\n"
            "zqv_second|Second-Speaker|1\n"
            "SECOND: \n"
            "null: \n"
            "zqv: -a names the audio sink \"zqv\", which more than one sink of the sound server "
            "answers to: \"zqv_null\", \"zqv_second\"\n");
  server.stop();
  output = runCommand(client + "'" + probe + "' sinks null").output;
  EXPECT_EQ(output.rfind("problem=cannot connect to the sound server: ", 0), 0u) << output;
  EXPECT_NE(output.find("\nnull: \n"), std::string::npos) << output;
}

TEST_F(SoundServerTest, WithAServerThePulseDriverIsChosen) {
  std::string environment;
  if (const char* server = std::getenv("PULSE_SERVER"))
    environment = "PULSE_SERVER=" + std::string(server);
  std::string output = probeSink(environment);
  EXPECT_NE(output.find("driver=pulse same=1"), std::string::npos) << output;
}

}  // namespace
}  // namespace zqv::audio

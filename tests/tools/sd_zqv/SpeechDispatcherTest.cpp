// sd_zqv under the real speech-dispatcher, started privately (PrivateSpeechDispatcher), speaking
// on the sound server's null sink while parec records its monitor. Clients are spd-say and a
// Python client on Debian's speechd bindings (speechd_client.py); what they report is put on the
// monotonic clock beside the recording, as MonitorCapture.h describes.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SpeechDispatcher.h"
#include "tests/bundles/speech/synthesizer/MonitorCapture.h"

namespace {

using Clock = speech_test::CaptureClock;
using speech_test::kLoudSample;
using speech_test::LoudSpan;
using speech_test::MonitorCapture;
namespace audio_test = zqv::audio::test;

// Full paths make the tests use the system's programs whatever PATH says; Debian's speechd
// bindings belong to the system's Python.
const std::string kPython = "/usr/bin/python3";
const std::string kSpdSay = "/usr/bin/spd-say";
const std::string kClient = std::string(ZQV_SOURCE_DIR) + "/tests/tools/sd_zqv/speechd_client.py";
const std::string kZqvSay = std::string(ZQV_BUILD_DIR) + "/bin/zqv-say";
// The voice the module takes for speech-dispatcher's language en-US and voice type male1.
constexpr const char* kVoice = "en-us";

// The result keeps fractions and its sign, so a negative value means that the first of two
// subtracted times was the earlier one.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One line of the Python client: its event, mark and monotonic time.
struct ClientEvent {
  std::string event;
  // Empty for events that carry no mark.
  std::string mark;
  Clock::time_point at;
};
// Picks the events out of the client's whole output by pattern, in the order printed. Text that
// does not match is passed over, so callers check the number or the names of the events they need.
std::vector<ClientEvent> parseEvents(const std::string& out) {
  std::vector<ClientEvent> events;
  const std::regex line(R"re(\{"event": "([^"]*)"(?:, "mark": "([^"]*)")?, "t": ([0-9.]+)\})re");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    const double seconds = std::stod((*it)[3].str());
    // The client's seconds are taken as time since the epoch of Clock, which makes them directly
    // comparable with the times of the recording; this holds only while both sides read the
    // monotonic clock.
    events.push_back({(*it)[1].str(), (*it)[2].str(),
                      Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(seconds)))});
  }
  return events;
}

// The loud stretches of a recording, split where it is quiet for `gap` or longer.
std::vector<std::pair<std::size_t, std::size_t>> loudStretches(
    const std::vector<std::int16_t>& samples, int rate, double gapSeconds) {
  // Each pair is half open: the first loud sample and one past the last.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::size_t gap = std::size_t(gapSeconds * rate);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(int(samples[i])) <= kLoudSample) continue;
    // The difference is the number of quiet samples since the stretch ended. At 22050 Hz and 0.25
    // s the gap is 5512 samples: that many quiet ones still join, one more starts a new stretch.
    // Without this, each zero crossing of the wave would split a word.
    if (!out.empty() && i - out.back().second <= gap) {
      out.back().second = i + 1;
    } else {
      out.push_back({i, i + 1});
    }
  }
  return out;
}

// The length of the sound in a rendered file, from its first to its last loud sample.
double renderedSeconds(const std::string& text, const std::string& path, int* rate) {
  // Each failure gives -1, be it the render, the opening of the file or a file without a loud
  // sample, so callers need only check for a result above 0. The rate is set only once the file
  // has been opened.
  const auto rendered =
      zqvtest::runChild(kZqvSay, {"-v", kVoice, "-o", path, text}, zqvtest::ChildOptions{});
  if (rendered.exitCode != 0) return -1;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return -1;
  // The buffer has room for one value a frame, which relies on the render being mono:
  // sf_readf_short writes frames times channels values.
  std::vector<std::int16_t> samples(std::size_t(info.frames));
  sf_readf_short(file, samples.data(), info.frames);
  sf_close(file);
  *rate = info.samplerate;
  const auto span = LoudSpan(samples);
  return span ? double(span->second - span->first) / info.samplerate : -1;
}

// Starts one sound server, if needed, and one speech-dispatcher for the whole suite, since
// starting them for each test would be slow. The suite setup only records how that went, and SetUp
// turns the record into a skip or a failure of each test: a missing program or sound server skips,
// a speech-dispatcher that does not start fails.
class SpeechDispatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (audio_test::runCommand("command -v speech-dispatcher spd-say").status != 0 ||
        audio_test::runCommand(kPython + " -c 'import speechd'").status != 0) {
      skipReason_ = "speech-dispatcher, spd-say or python3-speechd is not installed";
      return;
    }
    ::setenv("ZQV_AUDIO_SINK", "pulse", 1);
    // A sound server that already answers is used as it is. The timeout keeps one that hangs from
    // holding up the whole suite.
    if (audio_test::runCommand("timeout 3 pactl info").status != 0) {
      sound_ = new audio_test::PrivateSoundServer;
      std::string why;
      if (!sound_->start(&why)) {
        skipReason_ = "no sound server answered and none could be started: " + why;
        return;
      }
      ::setenv("PULSE_SERVER", sound_->serverAddress().c_str(), 1);
    }
    // This applies to a server found running as well as to one started here. The newline in the
    // pattern makes the name match whole, so a sink whose name merely begins with zqv_null is not
    // accepted.
    if (audio_test::runCommand("pactl info").output.find("Default Sink: zqv_null\n") ==
        std::string::npos) {
      skipReason_ = "the sound server's default sink is not zqv_null";
      return;
    }
    // Started last, because the server gets a copy of this process's environment: the audio
    // settings made above must be in place before it, or the module would not play where the tests
    // listen.
    server_ = new sdtest::PrivateSpeechDispatcher;
    std::string why;
    if (!server_->start(&why)) {
      failure_ = why;
      return;
    }
    available_ = true;
  }
  static void TearDownTestSuite() {
    // speech-dispatcher goes first, as it plays through the sound server. After a setup that
    // returned early the pointers may be null, and deleting null does nothing.
    delete server_;
    server_ = nullptr;
    delete sound_;
    sound_ = nullptr;
  }
  void SetUp() override {
    // The failure must be looked at first: available_ is false in that case too, and the test
    // would otherwise be skipped with an empty reason.
    if (!failure_.empty()) FAIL() << failure_;
    if (!available_) GTEST_SKIP() << skipReason_;
  }

  // Valid only once SetUp has let the test run; before that the pointer may be null.
  static sdtest::PrivateSpeechDispatcher& server() { return *server_; }

  static bool available_;
  static std::string skipReason_;
  static std::string failure_;
  static audio_test::PrivateSoundServer* sound_;
  static sdtest::PrivateSpeechDispatcher* server_;
};
bool SpeechDispatcherTest::available_ = false;
std::string SpeechDispatcherTest::skipReason_;
std::string SpeechDispatcherTest::failure_;
audio_test::PrivateSoundServer* SpeechDispatcherTest::sound_ = nullptr;
sdtest::PrivateSpeechDispatcher* SpeechDispatcherTest::server_ = nullptr;

TEST_F(SpeechDispatcherTest, SpdSaySpeaksAsLongAsARenderOfTheText) {
  const std::string text =
      "Many voices read these words aloud one after another while the sound server records what "
      "is heard";
  audio_test::TempFolder folder;
  int rate = 0;
  // The render also supplies the sample rate for the recording, so that both lengths are measured
  // in the same way.
  const double expected = renderedSeconds(text, folder / "reference.wav", &rate);
  ASSERT_GT(expected, 0) << "the reference render failed";

  MonitorCapture capture(rate);
  // The recording must be running before the client starts, or the first sounds could be lost and
  // the speech measured too short.
  ASSERT_TRUE(capture.waitUntilRecording()) << "parec delivers nothing";
  const Clock::time_point asked = Clock::now();
  const auto said = server().client(kSpdSay, {"-o", "zqv", "-w", text});
  const Clock::time_point returned = Clock::now();
  // Leaves time for the last of the sound to reach the recording, and for any sound that goes on
  // after the client returned to be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.stop();
  ASSERT_EQ(said.exitCode, 0) << said.err;

  const auto samples = capture.samples();
  const auto span = LoudSpan(samples);
  ASSERT_TRUE(span.has_value()) << "nothing was heard";
  // Measured from the first to the last loud sample, as in the render: pauses between words count,
  // silence around the speech does not.
  const double heard = double(span->second - span->first) / rate;
  std::printf(
      "spd-say -w: first sound %.1f ms after spd-say started; heard %.3f s, the render %.3f s; "
      "spd-say returned %.1f ms after the end of sound\n",
      Ms(capture.timeOf(span->first) - asked), heard, expected,
      Ms(returned - capture.timeOf(span->second)));
  EXPECT_NEAR(heard, expected, 0.1 * expected);
  // -w waits for the end of speech, and the end comes when the sound ends, not after the
  // silence of about 0.3 s that the engine puts after it.
  EXPECT_GE(returned, capture.timeOf(span->second));
  // The limit lies below the 0.3 s of trailing silence, so an end reported only after that silence
  // would fail here.
  EXPECT_LT(Ms(returned - capture.timeOf(span->second)), 200.0);
}

TEST_F(SpeechDispatcherTest, EveryMarkComesInOrderAsTheWordAfterItIsHeard) {
  // Each mark stands just before a word, after a pause, so that the onset of each word is the
  // start of one loud stretch of the recording.
  const std::vector<std::string> words = {"Many", "Nine", "Lemons", "Moving", "Violins", "Winter"};
  std::string ssml = "<speak>" + words[0];
  // Starts at 1 because the first word has no mark. Mark m1 thus stands before words[1], and in
  // general marks[i] belongs to words[i + 1].
  for (std::size_t i = 1; i < words.size(); ++i) {
    ssml += "<break time=\"500ms\"/><mark name=\"m" + std::to_string(i) + "\"/>" + words[i];
  }
  ssml += "</speak>";

  MonitorCapture capture(22050);
  ASSERT_TRUE(capture.waitUntilRecording()) << "parec delivers nothing";
  const auto run = server().client(kPython, {kClient, "marks", ssml});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.stop();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  std::vector<ClientEvent> marks;
  for (const ClientEvent& e : parseEvents(run.out)) {
    if (e.event == "mark") marks.push_back(e);
  }
  ASSERT_EQ(marks.size(), words.size() - 1) << run.out;
  // A quarter of a second is half of the 500 ms breaks: long enough to bridge dips within a word,
  // short enough to split at each break.
  const auto stretches = loudStretches(capture.samples(), capture.rate(), 0.25);
  // The comparison below pairs marks and words by position, so a word split in two or joined to
  // its neighbour would shift all the pairs after it.
  ASSERT_EQ(stretches.size(), words.size()) << "the recording is not one stretch a word";
  std::string figures;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    SCOPED_TRACE("mark " + std::to_string(i + 1));
    EXPECT_EQ(marks[i].mark, "m" + std::to_string(i + 1));
    // Positive when the mark came after the onset, negative when it came before; the limit below
    // holds in both directions.
    const double offset = Ms(marks[i].at - capture.timeOf(stretches[i + 1].first));
    char figure[32];
    std::snprintf(figure, sizeof figure, " %+.1f", offset);
    figures += figure;
    EXPECT_LE(std::abs(offset), 50.0)
        << "the mark came " << offset << " ms from the onset of the word after it";
  }
  std::printf("index-mark callback minus the onset of the word after it, ms:%s\n", figures.c_str());
}

TEST_F(SpeechDispatcherTest, SpdSayStopSilencesTheSinkAtOnce) {
  std::string text;
  // The text must last well beyond the moment of the stop, or the silence after it would prove
  // nothing.
  for (int i = 0; i < 4; ++i) text += "This long message is stopped while it is being spoken. ";
  MonitorCapture capture(22050);
  ASSERT_TRUE(capture.waitUntilRecording()) << "parec delivers nothing";
  // Without -w spd-say returns once the message is queued, which leaves the test free to stop it
  // in mid-speech.
  const auto queued = server().client(kSpdSay, {"-o", "zqv", text});
  ASSERT_EQ(queued.exitCode, 0) << queued.err;
  // Wait until speech is heard, and a little more.
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(10);
  // The recording so far is searched again on each turn. The deadline lets a run without sound end
  // in the assertion below instead of waiting forever.
  while (!LoudSpan(capture.samples()) && Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(LoudSpan(capture.samples())) << "nothing was heard";
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // Taken before spd-say is started, so the 50 ms allowed below include the start of that program
  // and its connection to the server.
  const Clock::time_point asked = Clock::now();
  const auto stopped = server().client(kSpdSay, {"-S"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  capture.stop();
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;

  const auto samples = capture.samples();
  const std::size_t from = capture.indexAt(asked);
  // There must be a recording from after the stop; without it, hearing nothing would pass for
  // silence.
  ASSERT_LT(from, samples.size());
  const auto after = LoudSpan(samples, from);
  // The search begins at the stop, but its results still index the whole recording, so timeOf
  // takes them unchanged. Silence from the very start counts as 0 ms.
  const double lastSound = after ? Ms(capture.timeOf(after->second) - asked) : 0.0;
  std::printf("spd-say -S: last sound %.1f ms after spd-say -S started\n", lastSound);
  EXPECT_LE(lastSound, 50.0) << "sound went on after the stop";
}

TEST_F(SpeechDispatcherTest, PauseAndResumeGoOnFromTheMarkWhereSpeechPaused) {
  const std::string text =
      "The first sentence is spoken now. A second sentence follows it. The third sentence "
      "comes next. The fourth sentence ends it.";
  audio_test::TempFolder folder;
  int rate = 0;
  const double whole = renderedSeconds(text, folder / "reference.wav", &rate);
  ASSERT_GT(whole, 0);

  MonitorCapture capture(rate);
  ASSERT_TRUE(capture.waitUntilRecording()) << "parec delivers nothing";
  const auto run = server().client(kPython, {kClient, "pause", text, "0.4", "0.8"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.stop();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::map<std::string, Clock::time_point> at;
  // emplace keeps the first event of each name, so a later repeat does not move the times used
  // below.
  for (const ClientEvent& e : parseEvents(run.out)) at.emplace(e.event, e.at);
  // Checked before the map is read, since at[...] would add a missing event with a zero time and
  // the arithmetic would go on with it.
  for (const char* event : {"begin", "asked-pause", "pause", "asked-resume", "resume", "end"}) {
    ASSERT_EQ(at.count(event), 1u) << event << " is missing: " << run.out;
  }

  const auto samples = capture.samples();
  // Sound already on its way may last up to 50 ms past the pause event. That stretch counts as
  // speech before the pause, and the silence is checked from its end.
  const std::size_t pausedFrom = capture.indexAt(at["pause"] + std::chrono::milliseconds(50));
  // Counted from the request and not from the resume event, so that sound which comes before the
  // event still belongs to the speech after the pause.
  const std::size_t resumedAt = capture.indexAt(at["asked-resume"]);
  // This copy begins at the first sample, so its indices agree with those of the whole recording
  // and can be combined with the later span.
  const auto before =
      LoudSpan(std::vector<std::int16_t>(samples.begin(), samples.begin() + long(pausedFrom)));
  ASSERT_TRUE(before.has_value()) << "nothing was heard before the pause";
  // Silence while paused, and speech again after the resume.
  const auto during = LoudSpan(std::vector<std::int16_t>(samples.begin() + long(pausedFrom),
                                                         samples.begin() + long(resumedAt)));
  EXPECT_FALSE(during.has_value()) << "sound was heard while paused";
  const auto after = LoudSpan(samples, resumedAt);
  ASSERT_TRUE(after.has_value()) << "nothing was heard after the resume";

  // What was heard before and after, together, is the text once: speech went on from the mark
  // where it paused, neither again from the start nor past a sentence.
  const double heard = double(before->second - before->first + after->second - after->first) / rate;
  std::printf(
      "pause: speech paused %.1f ms after PAUSE was asked (at the next sentence end); sound again "
      "%.1f ms after RESUME; heard %.3f s in all, the whole text renders in %.3f s\n",
      Ms(at["pause"] - at["asked-pause"]), Ms(capture.timeOf(after->first) - at["asked-resume"]),
      heard, whole);
  // The quiet where the two parts meet lies outside both spans, so the sum may differ a little
  // from the whole. One of the four sentences lost or repeated would exceed the 12 per cent
  // allowed.
  EXPECT_NEAR(heard, whole, 0.12 * whole);
}

TEST_F(SpeechDispatcherTest, ListVoicesThroughTheServerGivesEveryVoice) {
  const auto run = server().client(kPython, {kClient, "voices"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::regex line(
      R"re(\{"event": "voice", "name": "([^"]*)", "language": "([^"]*)", "variant": "([^"]*)")re");
  std::set<std::string> names;
  std::size_t count = 0;
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), line);
       it != std::sregex_iterator(); ++it) {
    // Counts the lines while the set collects distinct names, so equal sizes at the end mean that
    // no name occurs twice.
    ++count;
    names.insert((*it)[1].str());
    EXPECT_FALSE((*it)[2].str().empty());
  }
  zqvtest::ChildOptions options;
  // Listing plays nothing, so this run does without the sound server that the rest of the suite
  // uses.
  options.environment["ZQV_AUDIO_SINK"] = "null";
  const auto listed = zqvtest::runChild(kZqvSay, {"--voices=json"}, options);
  ASSERT_EQ(listed.exitCode, 0);
  std::size_t voices = 0;
  // Counts the quoted key in the text instead of parsing the JSON, one for each voice. Taking the
  // expected number from zqv-say means that the test need not change when voices are added.
  for (std::size_t at = listed.out.find("\"Identifier\""); at != std::string::npos;
       at = listed.out.find("\"Identifier\"", at + 1)) {
    ++voices;
  }
  EXPECT_EQ(count, voices);
  EXPECT_EQ(names.size(), count) << "two voices share a name";
  EXPECT_EQ(names.count("English (America) Female"), 1u);
}

// As the package leaves a system: the module in speech-dispatcher's module folder of the
// prefix and its configuration beside the server's, a speechd.conf that lists no modules (as
// Debian's does), nothing pointing at the build tree. spd-say -o zqv then lists the voices and
// speaks.
TEST_F(SpeechDispatcherTest, AnInstalledModuleIsFoundAndSpeaks) {
  audio_test::TempFolder prefix;
  // Installs into a temporary folder, with both paths quoted for the shell in case they hold
  // spaces.
  const auto installed = audio_test::runCommand("cmake --install '" + std::string(ZQV_BUILD_DIR) +
                                                "' --prefix '" + prefix.path() + "'");
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_TRUE(audio_test::exists(prefix / "lib/speech-dispatcher-modules/sd_zqv"));
  ASSERT_TRUE(audio_test::exists(prefix / "etc/speech-dispatcher/modules/zqv.conf"));

  ::unsetenv("ZQV_PLUGIN_DIR");
  // Runs beside the suite's server without a clash, as each has its own folder and socket. It is
  // started after ZQV_PLUGIN_DIR is removed, because it inherits this process's environment and
  // must find the plugins through the prefix. Being declared after the prefix, it is destroyed
  // first, so the server stops before its module's folder goes.
  sdtest::PrivateSpeechDispatcher system;
  std::string why;
  ASSERT_TRUE(system.start(&why, prefix.path())) << why;
  const auto listed = system.client(kSpdSay, {"-o", "zqv", "-L"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("English (America) Female"), std::string::npos) << listed.out;

  MonitorCapture capture(22050);
  ASSERT_TRUE(capture.waitUntilRecording()) << "parec delivers nothing";
  // With -w the client returns only after the speech, so the recording can be stopped straight
  // away.
  const auto said = system.client(kSpdSay, {"-o", "zqv", "-w", "Hello from the installed module"});
  capture.stop();
  ASSERT_EQ(said.exitCode, 0) << said.err;
  EXPECT_TRUE(LoudSpan(capture.samples()).has_value()) << "nothing was heard";
  std::ifstream log(system.folder() + "/log/zqv.log");
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // Sound alone would not show where the plugins came from; the module's log must name the folder
  // under the prefix.
  EXPECT_NE(logged.find(prefix.path() + "/lib/zqv/plugins"), std::string::npos) << logged;
}

}  // namespace

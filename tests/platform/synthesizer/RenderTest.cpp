// Rendering speech into files through startSpeakingString:toURL:, read back with libsndfile and
// compared with espeak-ng's own command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "SpeechTestSupport.h"
#include "engine/worker/WorkerPool.h"
#include "tests/support/Peak.h"
#include "zqv/speech_events.h"
#include "zqv/testing/platform_testing.h"

namespace speechtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kText =
    "The quick brown fox jumps over the lazy dog. It was a bright cold day in April, and the "
    "clocks were striking thirteen.";

struct FormatCase {
  const char* extension;
  int majorFormat;
};

class RenderFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RenderFormatTest, FileHoldsTheSpeechWithEspeakNgsDuration) {
  static const double reference = espeakCommandSeconds(kText, "en-us");
  ASSERT_GT(reference, 1.0);
  PoolScope pool;
  Synth synth;
  fs::path path = tempFolder("render") / (std::string("speech.") + GetParam().extension);
  ASSERT_TRUE(synth.render(kText, path));
  ASSERT_TRUE(synth.waitForFinish());
  EXPECT_TRUE(synth.recorder().events.back().finished);
  EXPECT_EQ(synth.recorder().words().size(), 23u);
  AudioInfo info = readAudio(path);
  ASSERT_TRUE(info.ok) << path;
  EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, GetParam().majorFormat);
  EXPECT_NEAR(info.seconds, reference, reference * 0.04);
  EXPECT_GT(info.peak, 0.1);
  EXPECT_GT(info.rms, 0.01);
  // Only the asked name is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RenderFormatTest,
    ::testing::Values(FormatCase{"wav", SF_FORMAT_WAV}, FormatCase{"aiff", SF_FORMAT_AIFF},
                      FormatCase{"aif", SF_FORMAT_AIFF}, FormatCase{"flac", SF_FORMAT_FLAC},
                      FormatCase{"ogg", SF_FORMAT_OGG}, FormatCase{"caf", SF_FORMAT_CAF},
                      FormatCase{"opus", SF_FORMAT_OGG}, FormatCase{"mp3", SF_FORMAT_MPEG},
                      FormatCase{"unknown", SF_FORMAT_AIFF}),
    [](const auto& info) { return std::string(info.param.extension); });

// A one-sentence render has one engine worker; a long one grows the pool while its pieces wait
// for workers, and the workers beyond the first end once idle (ZQV_ENGINE_IDLE_SECONDS).
TEST(Render, TheEnginePoolGrowsWithARenderAndShrinksOnceIdle) {
  namespace worker = zqv::engine::worker;
  ASSERT_EQ(::setenv("ZQV_ENGINE_IDLE_SECONDS", "0.3", 1), 0);
  PoolScope pool;
  const fs::path dir = tempFolder("pool");
  {
    Synth synth;
    ASSERT_TRUE(synth.render("The quick brown fox jumps over the lazy dog.", dir / "short.wav"));
    ASSERT_TRUE(synth.waitForFinish());
  }
  EXPECT_EQ(worker::poolWorkers().size(), 1u);
  std::string text;
  for (int i = 0; i < 120; ++i) {
    text +=
        "The committee met on the 14th of March to discuss the new railway line, which will "
        "connect three towns. ";
  }
  zqv::test::Peak workers([] { return worker::poolWorkers().size(); });
  {
    Synth synth;
    EXPECT_TRUE(synth.render(text, dir / "long.wav"));
    EXPECT_TRUE(synth.waitForFinish(120));
  }
  const std::size_t most = workers.stop();
  EXPECT_LE(most, worker::poolLimit());
  if (worker::poolLimit() > 1) {
    EXPECT_GT(most, 1u) << "the pool did not grow";
  }
  for (int i = 0; i < 1000 && worker::poolWorkers().size() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(worker::poolWorkers().size(), 1u) << "the pool did not shrink";
}

TEST(Render, StopDuringRenderLeavesAValidShorterFileAndFinishesNo) {
  PoolScope pool;
  Synth synth;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "This sentence is one of very many in a long text. ";
  fs::path path = tempFolder("stop") / "stopped.wav";
  ASSERT_TRUE(synth.render(text, path));
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return synth.recorder().words().size() >= 30; }, 30));
  send<void>(synth.object(), sel("stopSpeaking"));
  ASSERT_TRUE(synth.waitForFinish());
  EXPECT_FALSE(synth.recorder().events.back().finished);
  AudioInfo info = readAudio(path);
  ASSERT_TRUE(info.ok);
  EXPECT_GT(info.seconds, 1.0);
  EXPECT_LT(info.seconds, 200 * 2.0);
  EXPECT_GT(info.peak, 0.1);
}

// Several synthesizers rendering at once share the engine workers and write their files side
// by side: each file holds the samples, and each delegate gets the words, of the same text
// rendered alone, the finish last and once. One stopped meanwhile finishes NO with a shorter
// valid file and disturbs none of the others.
TEST(Render, SeveralAtOnceWriteWhatEachWritesAlone) {
  PoolScope pool;
  fs::path dir = tempFolder("at-once");
  constexpr int kRenders = 4;
  // Texts of several pieces each, different enough that a piece written into the wrong file or
  // out of order shows in the samples.
  auto textOf = [](int render) {
    std::string text;
    for (int i = 0; i < 24; ++i) {
      text += "Voice " + std::to_string(render) + " reads line " +
              std::to_string(i * (render + 3)) +
              (i % 3 == render % 3 ? " slowly, with a pause in it." : " of the list.") + " ";
    }
    return text;
  };
  std::vector<std::vector<std::int16_t>> alone(kRenders);
  std::vector<std::vector<std::u16string>> aloneWords(kRenders);
  for (int i = 0; i < kRenders; ++i) {
    Synth synth;
    const fs::path path = dir / ("alone-" + std::to_string(i) + ".wav");
    ASSERT_TRUE(synth.render(textOf(i), path));
    ASSERT_TRUE(synth.waitForFinish());
    alone[i] = readSamples(path);
    aloneWords[i] = synth.recorder().words();
    ASSERT_FALSE(alone[i].empty());
  }

  std::vector<std::unique_ptr<Synth>> synths;
  for (int i = 0; i <= kRenders; ++i) synths.push_back(std::make_unique<Synth>());
  std::string stoppedText;
  for (int i = 0; i < 100; ++i) stoppedText += "This one is stopped before it ends. ";
  ASSERT_TRUE(synths[kRenders]->render(stoppedText, dir / "stopped.wav"));
  for (int i = 0; i < kRenders; ++i) {
    ASSERT_TRUE(synths[i]->render(textOf(i), dir / ("together-" + std::to_string(i) + ".wav")));
  }
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] { return synths[kRenders]->recorder().words().size() >= 20; }, 60));
  send<void>(synths[kRenders]->object(), sel("stopSpeaking"));
  ASSERT_TRUE(zqv::platform::runCurrentEventLoopUntil(
      [&] {
        for (const auto& synth : synths) {
          if (!synth->recorder().done()) return false;
        }
        return true;
      },
      60));
  for (int i = 0; i <= kRenders; ++i) {
    const Recorder& recorder = synths[i]->recorder();
    EXPECT_EQ(recorder.finishes(), 1) << i;
    EXPECT_EQ(recorder.events.back().kind, Event::kFinish) << i;
    EXPECT_EQ(recorder.events.back().finished, i < kRenders) << i;
  }
  for (int i = 0; i < kRenders; ++i) {
    EXPECT_EQ(synths[i]->recorder().words(), aloneWords[i]) << i;
    EXPECT_TRUE(readSamples(dir / ("together-" + std::to_string(i) + ".wav")) == alone[i]) << i;
  }
  const AudioInfo stopped = readAudio(dir / "stopped.wav");
  ASSERT_TRUE(stopped.ok);
  EXPECT_GT(stopped.seconds, 1.0);
  EXPECT_LT(stopped.seconds, 100 * 2.0);
}

TEST(Render, BadDestinationsAnswerNoAndLeaveNoFile) {
  PoolScope pool;
  Synth synth;
  fs::path dir = tempFolder("bad");
  fs::path readOnly = dir / "readonly";
  fs::create_directories(readOnly);
  ::chmod(readOnly.c_str(), 0500);
  std::vector<fs::path> paths{dir / "missing" / "x.wav", dir};
  if (::geteuid() != 0) paths.push_back(readOnly / "x.wav");
  for (const fs::path& p : paths) {
    EXPECT_FALSE(synth.render("Hello.", p)) << p;
    if (p != dir) {
      EXPECT_FALSE(fs::exists(p)) << p;
    }
  }
  id text = zqv::rt::stringWithUTF8("Hello.");
  // Not a file URL; a file on another host; a decoded path with a NUL or another control
  // character, which would name some other file than the one written in the URL; a folder,
  // there or not (no file is made under its name).
  const std::string folderUrl = "file://" + dir.string() + "/";
  for (const std::string& written :
       {std::string("http://example.com/x.wav"), "file://otherhost" + dir.string() + "/x.wav",
        folderUrl + "nul%00.aiff", folderUrl + "line%0Abreak.wav", folderUrl + "del%7F.wav",
        folderUrl + "a/", folderUrl + "a.wav/", folderUrl + "a%2F", folderUrl + "a/.",
        folderUrl + "a/..", folderUrl + "readonly/", folderUrl}) {
    id url = send<id>(zqv::rt::lookUpClass("NSURL"), sel("URLWithString:"),
                      zqv::rt::stringWithUTF8(written));
    ASSERT_NE(url, nil) << written;
    EXPECT_EQ(send<BOOL>(synth.object(), sel("startSpeakingString:toURL:"), text, url), NO)
        << written;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // The local host, by name or left empty, is this machine.
  for (const std::string& local : {"file://localhost" + dir.string() + "/a.wav",
                                   "file://LocalHost" + dir.string() + "/b.wav"}) {
    id url = send<id>(zqv::rt::lookUpClass("NSURL"), sel("URLWithString:"),
                      zqv::rt::stringWithUTF8(local));
    EXPECT_EQ(send<BOOL>(synth.object(), sel("startSpeakingString:toURL:"), text, url), YES)
        << local;
    ASSERT_TRUE(synth.waitForFinish());
    synth.recorder().events.clear();
  }
  EXPECT_TRUE(fs::exists(dir / "a.wav"));
  EXPECT_TRUE(fs::exists(dir / "b.wav"));
  EXPECT_EQ(send<BOOL>(synth.object(), sel("startSpeakingString:toURL:"), text, id(nil)), NO);
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 0.05);
  EXPECT_TRUE(synth.recorder().events.empty());
  ::chmod(readOnly.c_str(), 0700);
}

// A file URL's query carries the render settings: format, data format, channels.
TEST(Render, TheURLsQueryChoosesFormatRateAndChannels) {
  PoolScope pool;
  Synth synth;
  fs::path dir = tempFolder("query");
  id text = zqv::rt::stringWithUTF8("Hello there.");
  auto start = [&](const std::string& written) {
    id url = send<id>(zqv::rt::lookUpClass("NSURL"), sel("URLWithString:"),
                      zqv::rt::stringWithUTF8(written));
    return send<BOOL>(synth.object(), sel("startSpeakingString:toURL:"), text, url);
  };
  const std::string base = "file://" + dir.string() + "/";
  ASSERT_EQ(start(base + "speech?format=flac&data-format=I24@16000&channels=2"), YES);
  ASSERT_TRUE(synth.waitForFinish());
  EXPECT_TRUE(synth.recorder().events.back().finished);
  SF_INFO info{};
  SNDFILE* file = sf_open((dir / "speech").c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  sf_close(file);
  EXPECT_EQ(info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 2);
  EXPECT_GT(static_cast<double>(info.frames) / info.samplerate, 0.5);
  synth.recorder().events.clear();
  for (const char* bad : {"a.wav?colour=red", "b.wav?format=flac", "c.ogg?data-format=I16",
                          "d.opus?data-format=@44100"}) {
    EXPECT_EQ(start(base + bad), NO) << bad;
  }
  zqv::platform::runCurrentEventLoopUntil([] { return false; }, 0.05);
  EXPECT_TRUE(synth.recorder().events.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A FIFO whose reader goes away mid-render: the render ends with NO and an error event at the
// end of the text that gives the system's reason, and the host process is not killed by SIGPIPE.
TEST(Render, AReaderThatGoesAwayFailsTheRenderWithItsReason) {
  PoolScope pool;
  Synth synth;
  fs::path fifo = tempFolder("fifo") / "speech.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string command = "head -c 1000 '" + fifo.string() + "' >/dev/null &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string text;
  for (int i = 0; i < 200; ++i) text += "This sentence is one of very many in a long text. ";
  ASSERT_TRUE(synth.render(text, fifo));
  ASSERT_TRUE(synth.waitForFinish());
  EXPECT_FALSE(synth.recorder().events.back().finished);
  std::vector<Event> errors = synth.recorder().of(Event::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].location, text.size());
  std::string message(errors[0].text.begin(), errors[0].text.end());
  EXPECT_NE(message.find("Broken pipe"), std::string::npos) << message;
  struct stat status;
  ASSERT_EQ(::lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

// Captions named in the URL's query: one cue per sentence, times increasing, every word in
// order, the last cue ending with the audio; SubRip numbers its cues.
TEST(Render, CaptionsFollowTheAudio) {
  PoolScope pool;
  fs::path dir = tempFolder("captions");
  const std::string text =
      "The first sentence is short. The second one, a little longer, has commas in it! And "
      "the third asks a question?";
  for (const char* name : {"speech.vtt", "speech.srt"}) {
    SCOPED_TRACE(name);
    Synth synth;
    const std::string captions = (dir / name).string();
    id url = send<id>(
        zqv::rt::lookUpClass("NSURL"), sel("URLWithString:"),
        zqv::rt::stringWithUTF8("file://" + dir.string() + "/speech.wav?subtitles=" + captions));
    ASSERT_EQ(send<BOOL>(synth.object(), sel("startSpeakingString:toURL:"),
                         zqv::rt::stringWithUTF8(text), url),
              YES);
    ASSERT_TRUE(synth.waitForFinish());
    ASSERT_TRUE(synth.recorder().events.back().finished);
    const double audio = readAudio((dir / "speech.wav").string()).seconds;
    std::ifstream in(captions);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool vtt = std::string(name).find(".vtt") != std::string::npos;
    EXPECT_EQ(contents.rfind(vtt ? "WEBVTT\n\n" : "1\n", 0), 0u) << contents;
    std::regex cueTimes(vtt ? R"((\d\d):(\d\d):(\d\d)\.(\d\d\d) --> (\d\d):(\d\d):(\d\d)\.(\d\d\d))"
                            : R"((\d\d):(\d\d):(\d\d),(\d\d\d) --> (\d\d):(\d\d):(\d\d),(\d\d\d))");
    auto seconds = [](const std::smatch& m, int first) {
      return std::stoi(m[first]) * 3600.0 + std::stoi(m[first + 1]) * 60.0 +
             std::stoi(m[first + 2]) + std::stoi(m[first + 3]) / 1000.0;
    };
    std::vector<std::pair<double, double>> cues;
    std::string words;
    std::istringstream lines(contents);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, cueTimes)) {
        cues.emplace_back(seconds(m, 1), seconds(m, 5));
      } else if (!cues.empty() && !line.empty() && line != std::to_string(cues.size() + 1)) {
        words += std::regex_replace(line, std::regex("<[0-9:.]+>"), "") + " ";
      }
    }
    ASSERT_EQ(cues.size(), 3u) << contents;
    for (std::size_t i = 0; i < cues.size(); ++i) {
      EXPECT_LT(cues[i].first, cues[i].second);
      if (i > 0) {
        EXPECT_GE(cues[i].first, cues[i - 1].second - 1e-9);
      }
    }
    EXPECT_NEAR(cues.back().second, audio, 0.5);
    EXPECT_EQ(words, text + " ");
  }
  // A render that cannot start leaves no captions either.
  Synth synth;
  id bad = send<id>(zqv::rt::lookUpClass("NSURL"), sel("URLWithString:"),
                    zqv::rt::stringWithUTF8("file://" + dir.string() +
                                            "/missing/x.wav?subtitles=" + dir.string() + "/x.vtt"));
  EXPECT_EQ(send<BOOL>(synth.object(), sel("startSpeakingString:toURL:"),
                       zqv::rt::stringWithUTF8(text), bad),
            NO);
  EXPECT_FALSE(fs::exists(dir / "x.vtt"));
}

TEST(Render, RateAndVolumeChangeTheRenderedAudio) {
  PoolScope pool;
  auto render = [](float rate, float volume) {
    Synth synth;
    send<void>(synth.object(), sel("setRate:"), rate);
    send<void>(synth.object(), sel("setVolume:"), volume);
    EXPECT_EQ(send<float>(synth.object(), sel("rate")), rate);
    EXPECT_EQ(send<float>(synth.object(), sel("volume")), volume);
    fs::path path = tempFolder("params") / "p.wav";
    EXPECT_TRUE(synth.render(kText, path));
    EXPECT_TRUE(synth.waitForFinish());
    return readAudio(path);
  };
  AudioInfo normal = render(175, 1.0f);
  AudioInfo fast = render(350, 1.0f);
  AudioInfo quiet = render(175, 0.25f);
  AudioInfo beyond = render(10000, 1.0f);  // clamped to the engine's fastest
  EXPECT_LT(fast.seconds, normal.seconds * 0.7);
  EXPECT_GT(beyond.seconds, 0.5);
  EXPECT_LE(beyond.seconds, fast.seconds);
  EXPECT_NEAR(quiet.rms / normal.rms, 0.25, 0.1);
  EXPECT_NEAR(quiet.seconds, normal.seconds, normal.seconds * 0.02);
}

TEST(Render, WordEventsArriveForFileRendersBeforeTheFinish) {
  PoolScope pool;
  Synth synth;
  fs::path path = tempFolder("events") / "e.aiff";
  ASSERT_TRUE(synth.render("One two. Three.", path));
  ASSERT_TRUE(synth.waitForFinish());
  EXPECT_EQ(synth.recorder().words(), (std::vector<std::u16string>{u"One", u"two", u"Three"}));
  EXPECT_EQ(synth.recorder().events.back().kind, Event::kFinish);
  EXPECT_FALSE(synth.isSpeaking());
}

// espeak-ng speaks a phrase of its dictionary ("déjà vu", "tae kwon do") as one word, with one
// word event: the phrase's later words still come before a sync or mark that follows it, in the
// order of the text, and no later in the file than that sync.
TEST(Render, WordsOfAPhraseComeBeforeTheSyncThatFollowsIt) {
  PoolScope pool;
  struct Case {
    const char* text;
    std::vector<std::u16string> sequence;  // words, and syncs as "#message"
  } cases[] = {
      {"déjà vu. [[sync 7]]Done.", {u"déjà", u"vu", u"#7", u"Done"}},
      {"He does tae kwon do [[sync 1]]daily.",
       {u"He", u"does", u"tae", u"kwon", u"do", u"#1", u"daily"}},
      {"<speak>What a faux pas. <mark name=\"m\"/>Sorry.</speak>",
       {u"What", u"a", u"faux", u"pas", u"#m", u"Sorry"}},
  };
  const fs::path path = tempFolder("phrase-syncs") / "e.wav";
  for (const Case& c : cases) {
    Synth synth;
    ASSERT_TRUE(synth.render(c.text, path));
    ASSERT_TRUE(synth.waitForFinish());
    std::vector<std::u16string> sequence;
    double last = 0;
    for (const Event& e : synth.recorder().events) {
      if (e.kind != Event::kWord && e.kind != Event::kSync) continue;
      sequence.push_back(e.kind == Event::kSync ? u"#" + e.text : e.text);
      EXPECT_GE(e.audio, last) << c.text;
      last = e.audio;
    }
    EXPECT_EQ(sequence, c.sequence) << c.text;
  }
}

// Phoneme input reaches the engine as it is written, "&", "<" and ">" too (phonemes of
// Afrikaans and Latin): the file holds espeak-ng's own samples for [[...]], followed only by the
// silence with which espeak-ng ends an SSML input.
TEST(Render, PhonemeInputIsSpokenAsWritten) {
  PoolScope pool;
  struct Case {
    const char* voice;
    std::string phonemes;
  } cases[] = {
      {"af", "m&"},
      {"af", "m& m&: mA: me@"},
      {"la", "p<h>a"},
      {"en", "h@l'oU w'3:ld"},
  };
  const fs::path path = tempFolder("phoneme-input") / "e.wav";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phonemes);
    const std::vector<std::int16_t> expected =
        espeakCommandSamples("[[" + c.phonemes + "]]", c.voice);
    ASSERT_FALSE(expected.empty());
    Synth synth(c.voice);
    ASSERT_TRUE(synth.render("[[inpt PHON]]" + c.phonemes, path));
    ASSERT_TRUE(synth.waitForFinish());
    const std::vector<std::int16_t> ours = readSamples(path);
    ASSERT_GE(ours.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), ours.begin()));
    EXPECT_TRUE(std::all_of(ours.begin() + std::ptrdiff_t(expected.size()), ours.end(),
                            [](std::int16_t v) { return v == 0; }));
    EXPECT_LT(ours.size() - expected.size(), 22050u / 10);
  }
}

// Syncs and marks right before and after a word, at the start and the end of a sentence: the
// events come in the order of the text, aloud and in a file, and a word comes at its own audio,
// before the sync after it (espeak-ng reports a word after a full stop it takes for an
// abbreviation's at the space before the tags, and the word had come with the next sync).
TEST(Render, SyncsAroundWordsAtSentenceEdgesKeepTheOrderOfTheText) {
  PoolScope pool;
  struct Case {
    const char* text;
    std::vector<std::u16string> sequence;  // words, and syncs as "#message"
  } cases[] = {
      {"Abc. [[sync 4]]def [[sync 5]].", {u"Abc", u"#4", u"def", u"#5"}},
      {"Abc. [[sync 4]]def.", {u"Abc", u"#4", u"def"}},
      {"[[sync 1]]Abc [[sync 2]]. [[sync 3]]Def [[sync 4]]! ghi [[sync 5]]",
       {u"#1", u"Abc", u"#2", u"#3", u"Def", u"#4", u"ghi", u"#5"}},
      {"<speak>Abc. <mark name=\"x\"/>def <mark name=\"y\"/>.</speak>",
       {u"Abc", u"#x", u"def", u"#y"}},
      {"<speak>Abc. <prosody rate=\"150%\"><mark name=\"x\"/>def</prosody> ghi.</speak>",
       {u"Abc", u"#x", u"def", u"ghi"}},
  };
  const fs::path path = tempFolder("edge-syncs") / "e.wav";
  for (bool aloud : {false, true}) {
    for (const Case& c : cases) {
      const std::string where = std::string(c.text) + (aloud ? " (aloud)" : " (file)");
      Synth synth;
      ASSERT_TRUE(aloud ? synth.speak(std::string(c.text)) : synth.render(c.text, path));
      ASSERT_TRUE(synth.waitForFinish());
      std::vector<std::u16string> sequence;
      const Event* last = nullptr;
      for (const Event& e : synth.recorder().events) {
        if (e.kind != Event::kWord && e.kind != Event::kSync && e.kind != Event::kFinish) continue;
        if (e.kind != Event::kFinish) {
          sequence.push_back(e.kind == Event::kSync ? u"#" + e.text : e.text);
        }
        if (last != nullptr) {
          EXPECT_GE(e.audio, last->audio) << where;
          // A word is heard before what follows it: a sync, the next word, the end.
          if (last->kind == Event::kWord) {
            EXPECT_GT(e.audio, last->audio + 0.05) << where;
          }
        }
        last = &e;
      }
      EXPECT_EQ(sequence, c.sequence) << where;
    }
  }
}

// Inside each callback of a render, deliveredSpeechEvent() tells where the event is in the
// file: word times only go forward and lie inside the audio, each word names its sentence, and
// the finish comes at the file's length. Outside a callback it tells nothing.
TEST(Render, EventsTellWhereTheyAreInTheFile) {
  PoolScope pool;
  Synth synth;
  fs::path path = tempFolder("audio-times") / "e.wav";
  ASSERT_TRUE(synth.render(kText, path));
  ASSERT_TRUE(synth.waitForFinish());
  EXPECT_FALSE(zqv::speech::deliveredSpeechEvent().has_value());
  const AudioInfo audio = readAudio(path.string());
  ASSERT_TRUE(audio.ok);
  const std::vector<Event> words = synth.recorder().of(Event::kWord);
  ASSERT_EQ(words.size(), 23u);
  EXPECT_LT(words.front().audio, 0.5);
  // (Two words that espeak-ng reports as one start together.)
  for (std::size_t i = 1; i < words.size(); ++i) {
    EXPECT_GE(words[i].audio, words[i - 1].audio) << i;
    EXPECT_GE(words[i].sentence, words[i - 1].sentence) << i;
  }
  EXPECT_GT(words.back().audio, words.front().audio + 0.5 * audio.seconds);
  EXPECT_LT(words.back().audio, audio.seconds);
  // "It" begins the second sentence, well inside the audio.
  EXPECT_EQ(words[8].sentence, 0);
  EXPECT_EQ(words[9].sentence, 1);
  EXPECT_GT(words[9].audio, 0.3 * audio.seconds);
  for (const Event& phoneme : synth.recorder().of(Event::kPhoneme)) {
    EXPECT_EQ(phoneme.sentence, -1);
    EXPECT_GE(phoneme.audio, 0);
  }
  const Event& finish = synth.recorder().events.back();
  ASSERT_EQ(finish.kind, Event::kFinish);
  EXPECT_NEAR(finish.audio, audio.seconds, 1e-6);
}

// The engine dies on one piece of a render: once, and the render completes with the very samples
// of an undisturbed one; twice, and the render ends with an error at that piece, finishes NO and
// leaves nothing under the asked name. Speech goes on afterwards.
TEST(Render, AnEngineThatDiesOnAPieceIsReplaced) {
  PoolScope pool;
  // A render joins short sentences into one piece: the first sentence is long enough to be a
  // piece of its own, so that the piece the engine dies on begins with the marked sentence.
  std::string first = "A first sentence comes before";
  for (int i = 0; i < 30; ++i) first += ", and it goes on";
  const std::string text = first + ". The engine dies on this one, somewhere. A third one ends it.";
  const std::u16string marked = u"The engine dies";
  fs::path dir = tempFolder("faults");
  Synth synth;
  ASSERT_TRUE(synth.render(text, dir / "undisturbed.wav"));
  ASSERT_TRUE(synth.waitForFinish());
  const std::vector<std::int16_t> undisturbed = readSamples(dir / "undisturbed.wav");
  ASSERT_FALSE(undisturbed.empty());

  std::atomic<int> deaths{0};
  std::atomic<int> allowed{1};
  zqv::platform::testing::setEngineWorkerFault([&](std::string_view input) {
    if (input.find("The engine dies") == std::string_view::npos || deaths >= allowed) return false;
    ++deaths;
    return true;
  });
  Synth once;
  ASSERT_TRUE(once.render(text, dir / "once.wav"));
  ASSERT_TRUE(once.waitForFinish());
  EXPECT_EQ(deaths.load(), 1);
  EXPECT_TRUE(once.recorder().events.back().finished);
  EXPECT_TRUE(once.recorder().of(Event::kError).empty());
  EXPECT_EQ(readSamples(dir / "once.wav"), undisturbed);

  deaths = 0;
  allowed = 2;
  Synth twice;
  ASSERT_TRUE(twice.render(text, dir / "twice.wav"));
  ASSERT_TRUE(twice.waitForFinish());
  EXPECT_EQ(deaths.load(), 2);
  EXPECT_FALSE(twice.recorder().events.back().finished);
  const std::vector<Event> errors = twice.recorder().of(Event::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].location, utf16(text).find(marked));
  EXPECT_FALSE(fs::exists(dir / "twice.wav"));
  zqv::platform::testing::setEngineWorkerFault(nullptr);

  Synth after;
  ASSERT_TRUE(after.render(text, dir / "after.wav"));
  ASSERT_TRUE(after.waitForFinish());
  EXPECT_EQ(readSamples(dir / "after.wav"), undisturbed);
}

// Threads that cannot be started (the user out of processes): a render goes on with the threads
// there are and writes the same file, words and events as with all of them. First no optional
// thread starts at all (none synthesises ahead, no turn thread, no write-out thread), then one
// thread that synthesises ahead, then all that are asked for. (Before, std::thread's exception
// ended the process.)
TEST(Render, ThreadsThatCannotStartLeaveTheWorkToThoseThereAre) {
  PoolScope pool;
  const fs::path dir = tempFolder("threads");
  std::string text;
  for (int i = 0; i < 30; ++i) {
    text += "Sentence " + std::to_string(i) + " of a render that is made in pieces. ";
  }
  std::atomic<int> aheadAllowed{0};
  std::atomic<int> refused{0};
  zqv::platform::testing::setThreadStartFault([&](std::string_view what) {
    if (what == "a thread that synthesises ahead" && aheadAllowed > 0) {
      --aheadAllowed;
      return false;
    }
    const bool optional = what == "a thread that synthesises ahead" ||
                          what == "a speech turn thread" || what == "the file write-out thread";
    if (optional) ++refused;
    return optional;
  });
  struct Run {
    const char* name;
    int aheadThreads;  // -1: no fault
  } runs[] = {{"no optional thread", 0}, {"one thread ahead", 1}, {"every thread", -1}};
  std::vector<std::vector<std::int16_t>> samples;
  std::vector<std::vector<std::u16string>> words;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    if (run.aheadThreads < 0) {
      zqv::platform::testing::setThreadStartFault(nullptr);
    } else {
      aheadAllowed = run.aheadThreads;
    }
    Synth synth;
    const fs::path path = dir / (std::string(run.name) + ".wav");
    ASSERT_TRUE(synth.render(text, path));
    ASSERT_TRUE(synth.waitForFinish());
    EXPECT_TRUE(synth.recorder().events.back().finished);
    EXPECT_TRUE(synth.recorder().of(Event::kError).empty());
    samples.push_back(readSamples(path));
    words.push_back(synth.recorder().words());
    ASSERT_FALSE(samples.back().empty());
  }
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(aheadAllowed.load(), 0);  // the one thread ahead was asked for, and started
  for (std::size_t i = 1; i < samples.size(); ++i) {
    EXPECT_TRUE(samples[i] == samples[0]) << runs[i].name;
    EXPECT_EQ(words[i], words[0]) << runs[i].name;
  }
}

// Without the speech engine's own thread nothing can be spoken: speech is not available, the
// log says what could not be started and why, and once a thread can be started again speech
// works. (Run first in its process, before anything started the engine.)
TEST(Render, NoEngineThreadMeansNoSpeechUntilOneCanStart) {
  PoolScope pool;
  const fs::path dir = tempFolder("engine-thread");
  zqv::platform::testing::setThreadStartFault(
      [](std::string_view what) { return what == "the speech engine thread"; });
  zqv::platform::testing::startConsoleCapture();
  {
    Synth synth;
    EXPECT_FALSE(synth.render("Nothing can say this.", dir / "none.wav"));
  }
  const std::vector<std::string> lines = zqv::platform::testing::stopConsoleCapture();
  const bool said = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("cannot start the speech engine thread: Resource temporarily unavailable") !=
           std::string::npos;
  });
  EXPECT_TRUE(said) << ::testing::PrintToString(lines);
  EXPECT_FALSE(fs::exists(dir / "none.wav"));
  zqv::platform::testing::setThreadStartFault(nullptr);
  Synth synth;
  ASSERT_TRUE(synth.render("Now it can.", dir / "now.wav"));
  ASSERT_TRUE(synth.waitForFinish());
  EXPECT_TRUE(synth.recorder().events.back().finished);
  EXPECT_GT(readAudio(dir / "now.wav").seconds, 0.3);
}

// Stopped inside the handler of a word, a phoneme or a sync mark, a render delivers nothing
// more but its finish (NO), and its file ends where the first event not delivered was: it holds
// the audio that the events delivered tell of, and none that came after them, although the
// render had written further (and was told of events further still) when the stop came. The
// engine worker stops answering after its first chunk and answers again once the handler has
// stopped the render, so that the render is still going when the handler runs, whatever the
// machine's load.
TEST(Render, AStopInsideAnEventHandlerEndsTheEventsAndTheFileThere) {
  PoolScope pool;
  const std::string text = "One two [[sync 0x00000007]]three four five six seven eight nine ten.";
  fs::path dir = tempFolder("stop-in-handler");
  Synth whole;
  ASSERT_TRUE(whole.render(text, dir / "whole.wav"));
  ASSERT_TRUE(whole.waitForFinish());
  const std::vector<Event> all = whole.recorder().events;

  const auto stallAfterFirstChunk = [] {
    zqv::platform::testing::setEngineWorkerStall(
        [](std::string_view input) { return input.find("three four") != std::string_view::npos; });
  };
  struct Restore {
    ~Restore() { zqv::platform::testing::setEngineWorkerStall(nullptr); }
  } restore;
  struct Case {
    const char* extension;
    Event::Kind kind;
    int nth;  // the stop comes in the handler of the nth event of that kind, from 0
  } cases[] = {
      {"wav", Event::kWord, 1}, {"flac", Event::kWord, 1}, {"ogg", Event::kPhoneme, 3},
      {"mp3", Event::kWord, 1}, {"aiff", Event::kSync, 0}, {"wav", Event::kPhoneme, 0},
      {"caf", Event::kWord, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + " kind " + std::to_string(c.kind) + " #" +
                 std::to_string(c.nth));
    stallAfterFirstChunk();
    Synth synth;
    StopInHandler stop(synth.recorder(), c.kind, c.nth, [](id sender) {
      // Speaking until the finish is delivered.
      EXPECT_EQ(send<BOOL>(sender, sel("isSpeaking")), YES);
      zqv::platform::testing::releaseEngineWorkerStalls();
    });
    const fs::path path = dir / (std::string("stopped.") + c.extension);
    ASSERT_TRUE(synth.render(text, path));
    ASSERT_TRUE(synth.waitForFinish());
    ASSERT_EQ(stop.afterStop(synth.recorder()), "");
    const std::size_t eventsAtStop = stop.atStop();
    const std::vector<Event>& events = synth.recorder().events;
    const AudioInfo info = readAudio(path);
    ASSERT_TRUE(info.ok);
    // The file, and the finish, end at the event after the one stopped in, as the undisturbed
    // render has it.
    ASSERT_LT(eventsAtStop, all.size());
    const double next = all[eventsAtStop].audio;
    EXPECT_NEAR(info.seconds, next, 0.002) << "stopped at " << events[eventsAtStop - 1].audio;
    EXPECT_NEAR(events.back().audio, next, 0.002);
  }
  // The captions of a render stopped so hold the words delivered, and no other.
  stallAfterFirstChunk();
  Synth captioned;
  StopInHandler stop(captioned.recorder(), Event::kWord, 1,
                     [](id) { zqv::platform::testing::releaseEngineWorkerStalls(); });
  const std::string captions = (dir / "stopped.srt").string();
  id url = send<id>(
      zqv::rt::lookUpClass("NSURL"), sel("URLWithString:"),
      zqv::rt::stringWithUTF8("file://" + dir.string() + "/captioned.wav?subtitles=" + captions));
  ASSERT_EQ(send<BOOL>(captioned.object(), sel("startSpeakingString:toURL:"),
                       zqv::rt::stringWithUTF8(text), url),
            YES);
  ASSERT_TRUE(captioned.waitForFinish());
  EXPECT_EQ(stop.afterStop(captioned.recorder()), "");
  std::ifstream in(captions);
  const std::string contents((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  EXPECT_NE(contents.find("One two"), std::string::npos) << contents;
  EXPECT_EQ(contents.find("three"), std::string::npos) << contents;
}

// A render stopped while the engine worker of its piece hangs, on the first attempt and on the
// one after it, is kept as any stopped render is: the file holds what was delivered up to the
// stop, and the finish says NO without an error (the hang came after the stop, and no answer of
// the worker is wanted any more).
TEST(Render, AStopWhileTheWorkerHangsOnBothAttemptsKeepsTheFile) {
  PoolScope pool;
  // One piece, of more than the second of audio that the worker's first chunk holds.
  const std::string text =
      "One two three four five six seven eight nine ten eleven twelve thirteen fourteen.";
  zqv::platform::testing::setEngineWorkerDeadline(std::chrono::milliseconds(1500));
  zqv::platform::testing::setEngineWorkerStall(
      [](std::string_view input) { return input.find("fourteen") != std::string_view::npos; });
  struct Restore {
    ~Restore() {
      zqv::platform::testing::releaseEngineWorkerStalls();
      zqv::platform::testing::setEngineWorkerStall(nullptr);
      zqv::platform::testing::setEngineWorkerDeadline(std::chrono::milliseconds(0));
    }
  } restore;
  const fs::path path = tempFolder("stop-hung") / "stopped.wav";
  Synth synth;
  // Stopped at "two", which the first chunk delivers before the worker hangs.
  StopInHandler stop(synth.recorder(), Event::kWord, 1);
  ASSERT_TRUE(synth.render(text, path));
  ASSERT_TRUE(synth.waitForFinish());
  ASSERT_EQ(synth.recorder().words(), (std::vector<std::u16string>{u"One", u"two"}));
  EXPECT_EQ(stop.afterStop(synth.recorder()), "");
  EXPECT_TRUE(synth.recorder().of(Event::kError).empty());
  const AudioInfo info = readAudio(path);
  ASSERT_TRUE(info.ok) << path;
  EXPECT_NEAR(info.seconds, synth.recorder().events.back().audio, 0.002);
  EXPECT_GT(info.seconds, synth.recorder().of(Event::kWord).back().audio);
}

}  // namespace
}  // namespace speechtest

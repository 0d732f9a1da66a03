// Speech as a host program sees it: every call goes through the host runtime into ZQVSpeech.so
// and every event comes back through it to a C++ handler. Voices, event delivery, file renders
// side by side with espeak-ng's command line, many synthesizers at once, and the time from
// startSpeakingString to the first sample at the sink.
//
// Speech aloud plays on the sink ZQV_AUDIO_SINK names, the real-time null sink unless it is set
// (the choice is made once per process). bench/host/run.sh runs everything on the null sink and
// then the first-sample benchmarks and eight synthesizers at once again on the sound server.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/bundles/speech/synthesizer/MonitorCapture.h"
#include "zqv/host/Runtime.h"
#include "zqv/testing/platform_testing.h"
#include "zqv/testing/scripted_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using zqv::host::Object;
using zqv::host::Runtime;
using zqv::host::Value;
namespace fs = std::filesystem;

constexpr const char* kClass = "NSSpeechSynthesizerZQV";
constexpr const char* kVoice = "org.zqv.speech.voice.en-us";
constexpr double kRate = 175.0;  // words per minute, for both programs

[[maybe_unused]] const bool kNullSinkUnlessSet = (::setenv("ZQV_AUDIO_SINK", "null", 0), true);

std::string sinkName() { return std::getenv("ZQV_AUDIO_SINK"); }

Runtime& host() {
  static Runtime& runtime = [&]() -> Runtime& {
    Runtime& r = Runtime::instance();
    r.loadPlugin(std::string(ZQV_BUILD_DIR) + "/plugins/ZQVSpeech.so",
                 zqv::host::Runtime::ExceptionBundle::Skip);
    r.loadPlugin(std::string(ZQV_BUILD_DIR) + "/plugins/ZQVException.so");
    return r;
  }();
  return runtime;
}

// `count` words in sentences of `perSentence` words, each beginning with a capital letter and
// ending with a full stop, as the engine's pieces are cut at sentence starts.
std::string words(int count, int perSentence = 12) {
  static const char* kWords[] = {"speech", "engine", "quickly", "renders", "the",  "text",
                                 "into",   "sound",  "and",     "every",   "word", "counts"};
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string word = kWords[i % 12];
    if (i % perSentence == 0) word[0] = char(word[0] - 'a' + 'A');
    text += word;
    text += (i % perSentence == perSentence - 1 || i == count - 1) ? ". " : " ";
  }
  return text;
}

// A folder of this run's files, removed at exit.
const fs::path& benchFolder() {
  struct Folder {
    Folder() : path(fs::temp_directory_path() / ("zqv-host-bench-" + std::to_string(::getpid()))) {
      fs::create_directories(path);
    }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    fs::path path;
  };
  static Folder folder;
  return folder.path;
}

double fileSeconds(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return 0;
  sf_close(f);
  return info.samplerate > 0 ? double(info.frames) / info.samplerate : 0;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A synthesizer host object with handlers that count words and note the finish.
struct Speaker {
  explicit Speaker(bool countWords = true) {
    object = host().newObject(kClass, {Value(kVoice)});
    host().set(object, "rate", Value(kRate));
    if (countWords) {
      host().on(object, "willSpeakWord", [this](const std::vector<Value>&) {
        if (words++ == 0) firstWord = Clock::now();
      });
    }
    host().on(object, "didFinishSpeaking",
              [this](const std::vector<Value>& v) { finished = v.at(0).boolean(); });
  }
  bool start(const std::string& text, const std::optional<fs::path>& file = std::nullopt) {
    words = 0;
    finished.reset();
    std::vector<Value> args{Value(text)};
    if (file) args.emplace_back("file://" + file->string());
    return host().call(object, "startSpeakingString", args).boolean();
  }
  Object object;
  int words = 0;
  Clock::time_point firstWord{};
  std::optional<bool> finished;
};

bool waitAll(const std::vector<std::unique_ptr<Speaker>>& speakers, double timeout) {
  return host().runEventLoopUntil(
      [&] {
        for (const auto& s : speakers) {
          if (!s->finished) return false;
        }
        return true;
      },
      timeout);
}

// ---- Voices ---------------------------------------------------------------------------------

// What a host program does to list the voices: the count, then each identifier and its
// attributes.
void BM_EnumerateVoicesThroughTheHost(benchmark::State& state) {
  Runtime& h = host();
  int n = 0;
  for (auto _ : state) {
    n = h.callShared(kClass, "availableVoicesCount").integer();
    for (int i = 0; i < n; ++i) {
      Value id = h.callShared(kClass, "availableVoice", {i});
      benchmark::DoNotOptimize(h.callShared(kClass, "attributesForVoice", {id}));
    }
  }
  state.counters["voices"] = n;
  state.counters["per_voice"] = benchmark::Counter(
      double(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnumerateVoicesThroughTheHost)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Event delivery -------------------------------------------------------------------------

// Word events of a file render with the scripted engine, whose words are a millisecond of tone
// each, so that delivering the events is most of the work. With handler:1 a willSpeakWord
// handler is attached, with handler:0 none (the delegate then answers NO and nothing is
// delivered): the difference per word is what one event costs on its way to the handler. Each
// event carries the whole text as a host string, so the cost is given for several lengths.
void BM_WordEventsToAHandler_Scripted(benchmark::State& state) {
  zqv::engine::scripted::Script script;
  script.secondsPerWord = 0.001;
  script.secondsBetweenWords = 0;
  script.phonemesPerWord.clear();
  zqv::engine::scripted::setScript(script);
  zqv::platform::testing::useSpeechEngine("scripted");
  const int count = int(state.range(0));
  const bool handler = state.range(1) != 0;
  const std::string text = words(count);
  {
    Speaker speaker(handler);
    for (auto _ : state) {
      speaker.start(text, benchFolder() / "scripted.wav");
      host().runEventLoopUntil([&] { return speaker.finished.has_value(); }, 600);
    }
    if (handler && speaker.words != count) state.SkipWithError("words went missing");
  }
  zqv::platform::testing::useSpeechEngine(nullptr);
  state.counters["text_bytes"] = double(text.size());
  state.counters["words_per_s"] =
      benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["per_word"] =
      benchmark::Counter(double(count) * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WordEventsToAHandler_Scripted)
    ->ArgNames({"words", "handler"})
    ->Args({20000, 0})
    ->Args({200, 1})
    ->Args({2000, 1})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same with espeak-ng: a 2,000-word render into a file, with and without word and phoneme
// handlers. The render sets the pace; the host thread's processor time (CPU) shows the cost.
void BM_EventsToHandlers_Espeak(benchmark::State& state) {
  const std::string text = words(2000);
  Speaker speaker(state.range(0) != 0);
  int phonemes = 0;
  if (state.range(0) != 0) {
    host().on(speaker.object, "willSpeakPhoneme", [&](const std::vector<Value>&) { ++phonemes; });
  }
  int events = 0;
  for (auto _ : state) {
    phonemes = 0;
    speaker.start(text, benchFolder() / "espeak-events.wav");
    host().runEventLoopUntil([&] { return speaker.finished.has_value(); }, 600);
    events = speaker.words + phonemes + 1;
  }
  if (state.range(0) == 0) return;
  state.counters["events"] = events;
  state.counters["events_per_s"] =
      benchmark::Counter(double(events) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsToHandlers_Espeak)
    ->ArgName("handlers")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- File renders ---------------------------------------------------------------------------

void reportRender(benchmark::State& state, double audioSeconds) {
  state.counters["audio_s"] = audioSeconds;
  state.counters["realtime_x"] =
      benchmark::Counter(audioSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

// A 2,000-word text rendered to WAV by this host program, through the bundle.
void BM_Render2000Words_HostProgram(benchmark::State& state) {
  const std::string text = words(2000);
  const fs::path out = benchFolder() / "host.wav";
  Speaker speaker(false);
  for (auto _ : state) {
    if (!speaker.start(text, out)) state.SkipWithError("the render did not start");
    host().runEventLoopUntil([&] { return speaker.finished.has_value(); }, 600);
  }
  reportRender(state, fileSeconds(out));
}

// The same through zqv-say, a host program of its own, from its start to its exit.
void BM_Render2000Words_ZqvSay(benchmark::State& state) {
  const fs::path dir = benchFolder();
  { std::ofstream(dir / "input.txt") << words(2000); }
  const std::string command = "'" ZQV_BUILD_DIR "/bin/zqv-say' -v en-us -r 175 -f '" +
                              (dir / "input.txt").string() + "' -o '" + (dir / "say.wav").string() +
                              "' 2>/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("zqv-say failed");
  }
  reportRender(state, fileSeconds(dir / "say.wav"));
}

// The same text, voice and rate through espeak-ng's own command line.
void BM_Render2000Words_EspeakCommand(benchmark::State& state) {
  const fs::path dir = benchFolder();
  { std::ofstream(dir / "input.txt") << words(2000); }
  const std::string command = "espeak-ng -v en-us -s 175 -w '" + (dir / "espeak.wav").string() +
                              "' -f '" + (dir / "input.txt").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("espeak-ng failed");
  }
  reportRender(state, fileSeconds(dir / "espeak.wav"));
}
// Registered together, so that they run one after the other under the same load.
BENCHMARK(BM_Render2000Words_HostProgram)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_Render2000Words_ZqvSay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Render2000Words_EspeakCommand)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Sixteen synthesizers, each rendering a 200-word text into its own file, all at once.
void BM_SixteenFilesAtOnce(benchmark::State& state) {
  const std::string text = words(200);
  std::vector<std::unique_ptr<Speaker>> speakers;
  for (int i = 0; i < 16; ++i) speakers.push_back(std::make_unique<Speaker>(false));
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      speakers[i]->start(text, benchFolder() / ("many-" + std::to_string(i) + ".wav"));
    }
    if (!waitAll(speakers, 600)) state.SkipWithError("a render did not finish");
  }
  double audio = 0;
  for (int i = 0; i < 16; ++i)
    audio += fileSeconds(benchFolder() / ("many-" + std::to_string(i) + ".wav"));
  reportRender(state, audio);
}
BENCHMARK(BM_SixteenFilesAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- Speaking aloud -------------------------------------------------------------------------

// Synthesizers speaking a 36-word text aloud at once, in sentences of 12 words (pieces of
// about 4 s of audio) or as one sentence (about 12 s). When none holds back the others the
// wall time is the audio's length (wall_over_audio 1); cpu_percent is the process's processor
// time over the wall time, last_first_word_s when the last of them began to speak.
void BM_SpeakingAloudAtOnce(benchmark::State& state) {
  const std::string text = words(36, int(state.range(1)));
  double audio = 0;
  {
    Speaker reference(false);
    reference.start(text, benchFolder() / "aloud.wav");
    host().runEventLoopUntil([&] { return reference.finished.has_value(); }, 60);
    audio = fileSeconds(benchFolder() / "aloud.wav");
  }
  std::vector<std::unique_ptr<Speaker>> speakers;
  for (int i = 0; i < state.range(0); ++i) speakers.push_back(std::make_unique<Speaker>());
  double wall = 0, cpu = 0, lastStart = 0;
  for (auto _ : state) {
    const double cpuBefore = cpuSeconds();
    const Clock::time_point start = Clock::now();
    for (auto& s : speakers) s->start(text);
    if (!waitAll(speakers, 300)) state.SkipWithError("speaking did not finish");
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += cpuSeconds() - cpuBefore;
    for (auto& s : speakers) {
      lastStart = std::max(lastStart, std::chrono::duration<double>(s->firstWord - start).count());
    }
  }
  state.SetLabel("sink " + sinkName());
  state.counters["audio_s"] = audio;
  state.counters["wall_over_audio"] = wall / double(state.iterations()) / audio;
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
  state.counters["last_first_word_s"] = lastStart;
}
BENCHMARK(BM_SpeakingAloudAtOnce)
    ->ArgNames({"synthesizers", "sentence_words"})
    ->Args({1, 12})
    ->Args({8, 12})
    ->Args({1, 36})
    ->Args({8, 36})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// From startSpeakingString to the first word event, which the platform releases once the
// word's first sample has been played at the sink. The iteration time is that delay.
void BM_StartToFirstWordEvent(benchmark::State& state) {
  Speaker speaker;
  const std::string text = "Many voices speak at once.";
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!speaker.start(text)) state.SkipWithError("speaking did not start");
    host().runEventLoopUntil([&] { return speaker.words > 0; }, 10);
    state.SetIterationTime(std::chrono::duration<double>(speaker.firstWord - start).count());
    host().call(speaker.object, "stopSpeaking");
    host().runEventLoopUntil([&] { return speaker.finished.has_value(); }, 10);
  }
  state.SetLabel("sink " + sinkName());
}
BENCHMARK(BM_StartToFirstWordEvent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// On the sound server: from startSpeakingString to the onset of sound in a recording of the
// null sink's monitor (tests/bundles/speech/synthesizer/MonitorCapture.h puts it on the same
// clock). The iteration time is start to first sample at the sink: the onset less the silence that
// the engine puts before the first sound (measured from a file render of the same text).
// word_event_ms is the first word event's delay, as above.
void BM_StartToFirstSampleHeard_SoundServer(benchmark::State& state) {
  if (sinkName() != "pulse") {
    state.SkipWithError("needs ZQV_AUDIO_SINK=pulse and the private sound server");
    return;
  }
  const std::string text = "Many voices speak at once.";
  Speaker speaker;
  speaker.start(text, benchFolder() / "lead.wav");
  host().runEventLoopUntil([&] { return speaker.finished.has_value(); }, 60);
  SF_INFO info{};
  SNDFILE* f = sf_open((benchFolder() / "lead.wav").c_str(), SFM_READ, &info);
  if (f == nullptr) {
    state.SkipWithError("cannot read the reference render");
    return;
  }
  std::vector<std::int16_t> rendered(std::size_t(info.frames));
  sf_readf_short(f, rendered.data(), info.frames);
  sf_close(f);
  auto renderedSpan = speech_test::LoudSpan(rendered);
  const double lead = renderedSpan ? double(renderedSpan->first) / info.samplerate : 0;

  speech_test::MonitorCapture capture(info.samplerate);
  if (!capture.waitUntilRecording()) {
    state.SkipWithError("parec delivers nothing");
    return;
  }
  double onsetTotal = 0, wordTotal = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!speaker.start(text)) state.SkipWithError("speaking did not start");
    host().runEventLoopUntil([&] { return speaker.words > 0; }, 10);
    host().runEventLoop(0.1);  // the capture of the onset arrives meanwhile
    host().call(speaker.object, "stopSpeaking");
    host().runEventLoopUntil([&] { return speaker.finished.has_value(); }, 10);
    const auto span = speech_test::LoudSpan(capture.samples(), capture.indexAt(start));
    if (!span) {
      state.SkipWithError("nothing was heard");
      break;
    }
    const double onset = std::chrono::duration<double>(capture.timeOf(span->first) - start).count();
    onsetTotal += onset;
    wordTotal += std::chrono::duration<double>(speaker.firstWord - start).count();
    state.SetIterationTime(onset - lead);
    host().runEventLoop(0.05);
  }
  capture.stop();
  const double n = double(state.iterations());
  state.counters["onset_ms"] = 1000 * onsetTotal / n;
  state.counters["lead_silence_ms"] = 1000 * lead;
  state.counters["word_event_ms"] = 1000 * wordTotal / n;
}
BENCHMARK(BM_StartToFirstSampleHeard_SoundServer)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();

// Speech benchmarks. They play on the real-time null sink (set ZQV_AUDIO_SINK to measure
// another) and render with espeak-ng, side by side with espeak-ng's own command line.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/AudioOutput.h"
#include "engine/core/SpeechCore.h"
#include "zqv/appkit.h"
#include "zqv/carbon.h"
#include "zqv/foundation.h"
#include "zqv/objc.h"

namespace {

using zqv::rt::sel;
using zqv::rt::send;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[maybe_unused]] const bool kNullSink = (::setenv("ZQV_AUDIO_SINK", "null", 0), true);

std::string words(int count) {
  static const char* kWords[] = {"speech", "engine", "quickly", "renders", "the",  "text",
                                 "into",   "sound",  "and",     "every",   "word", "counts"};
  std::string text;
  // Sentences of twelve words, each begun in capitals so that the engine ends the one before.
  for (int i = 0; i < count; ++i) {
    std::string word = kWords[i % 12];
    if (i % 12 == 0) word[0] = char(word[0] - 'a' + 'A');
    text += word;
    text += (i % 12 == 11) ? ". " : " ";
  }
  return text;
}

// The folder of this run's files, removed with everything in it when the program ends.
const fs::path& benchFolder() {
  static const struct Folder {
    fs::path path = fs::temp_directory_path() / ("zqv-speech-bench-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } folder;
  return folder.path;
}

double fileSeconds(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return 0;
  sf_close(f);
  return info.samplerate > 0 ? double(info.frames) / info.samplerate : 0;
}

// A delegate that counts finishes and notes when the first word arrived.
struct Counter {
  int finishes = 0;
  int words = 0;
  Clock::time_point firstWord{};
};
std::ptrdiff_t gCounterOffset = -1;

void onFinish(id self, SEL, id, BOOL) { ++zqv::rt::ivar<Counter*>(self, gCounterOffset)->finishes; }
void onWord(id self, SEL, id, NSRange, id) {
  Counter* c = zqv::rt::ivar<Counter*>(self, gCounterOffset);
  if (c->words++ == 0) c->firstWord = Clock::now();
}

id newCounterDelegate(Counter* counter) {
  static Class cls = [] {
    Class c = zqv::rt::allocateClassPair(zqv::rt::lookUpClass("NSObject"), "BenchDelegate");
    zqv::rt::addIvar(c, "counter", sizeof(Counter*), alignof(Counter*), "^v");
    zqv::rt::addMethod(c, sel(zqv::platform::kDidFinishSpeakingSelector),
                       reinterpret_cast<IMP>(&onFinish), "v@:@c");
    zqv::rt::addMethod(c, sel(zqv::platform::kWillSpeakWordSelector),
                       reinterpret_cast<IMP>(&onWord), "v@:@{_NSRange=II}@");
    zqv::rt::registerClassPair(c);
    gCounterOffset = zqv::rt::ivarOffset(c, "counter");
    return c;
  }();
  id d = zqv::rt::newObject(cls);
  zqv::rt::ivar<Counter*>(d, gCounterOffset) = counter;
  return d;
}

struct BenchSynth {
  explicit BenchSynth(Counter* counter) {
    delegate = newCounterDelegate(counter);
    synth = send<id>(send<id>(zqv::rt::lookUpClass("NSSpeechSynthesizer"), sel("alloc")),
                     sel("initWithVoice:"), zqv::rt::stringWithUTF8("org.zqv.speech.voice.en-us"));
    send<void>(synth, sel("setDelegate:"), delegate);
  }
  ~BenchSynth() {
    zqv::rt::release(synth);
    zqv::rt::release(delegate);
  }
  id synth;
  id delegate;
};

struct Pool {
  Pool() : pool(zqv::rt::newObject(zqv::rt::lookUpClass("NSAutoreleasePool"))) {}
  ~Pool() { zqv::rt::release(pool); }
  id pool;
};

void renderWithSynthesizers(int count, const std::string& text, benchmark::State& state) {
  Pool pool;
  fs::path dir = benchFolder();
  double audio = 0;
  for (auto _ : state) {
    std::vector<Counter> counters(count);
    std::vector<std::unique_ptr<BenchSynth>> synths;
    for (int i = 0; i < count; ++i) synths.push_back(std::make_unique<BenchSynth>(&counters[i]));
    for (int i = 0; i < count; ++i) {
      id url = send<id>(zqv::rt::lookUpClass("NSURL"), sel("fileURLWithPath:"),
                        zqv::rt::stringWithUTF8((dir / (std::to_string(i) + ".wav")).string()));
      send<BOOL>(synths[i]->synth, sel("startSpeakingString:toURL:"), zqv::rt::stringWithUTF8(text),
                 url);
    }
    zqv::platform::runCurrentEventLoopUntil(
        [&] {
          for (const Counter& c : counters) {
            if (c.finishes == 0) return false;
          }
          return true;
        },
        600);
    audio = fileSeconds(dir / "0.wav") * count;
  }
  state.counters["audio_s"] = audio;
  state.counters["realtime_x"] =
      benchmark::Counter(audio * double(state.iterations()), benchmark::Counter::kIsRate);
}

// A 2,000-word text rendered to WAV through the synthesizer class.
void BM_Render2000WordsToWav(benchmark::State& state) {
  renderWithSynthesizers(1, words(2000), state);
}
BENCHMARK(BM_Render2000WordsToWav)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same text and voice through espeak-ng's own command line.
void BM_EspeakCommand2000WordsToWav(benchmark::State& state) {
  fs::path dir = benchFolder();
  { std::ofstream(dir / "input.txt") << words(2000); }
  std::string command = "espeak-ng -v en-us -w '" + (dir / "cmd.wav").string() + "' -f '" +
                        (dir / "input.txt").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("espeak-ng failed");
  }
  double audio = fileSeconds(dir / "cmd.wav");
  state.counters["audio_s"] = audio;
  state.counters["realtime_x"] =
      benchmark::Counter(audio * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EspeakCommand2000WordsToWav)->Unit(benchmark::kMillisecond)->UseRealTime();

// Synthesizers rendering a 500-word text each, all at once. Run with ZQV_ENGINE_WORKERS=1 for
// one synthesizer, it is the time one worker needs for one render; sixteen at once on the whole
// pool take about sixteen times that over the number of workers.
void BM_RendersAtOnce(benchmark::State& state) {
  renderWithSynthesizers(int(state.range(0)), words(500), state);
}
BENCHMARK(BM_RendersAtOnce)
    ->ArgName("synthesizers")
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Eight synthesizers speaking a short text aloud at once on the null sink: the wall time is
// the audio's length when none holds back the others.
void BM_EightSpeakingAloudAtOnce(benchmark::State& state) {
  Pool pool;
  const std::string text = words(12);
  for (auto _ : state) {
    std::vector<Counter> counters(8);
    std::vector<std::unique_ptr<BenchSynth>> synths;
    for (int i = 0; i < 8; ++i) synths.push_back(std::make_unique<BenchSynth>(&counters[i]));
    for (auto& s : synths) {
      send<BOOL>(s->synth, sel("startSpeakingString:"), zqv::rt::stringWithUTF8(text));
    }
    zqv::platform::runCurrentEventLoopUntil(
        [&] {
          for (const Counter& c : counters) {
            if (c.finishes == 0) return false;
          }
          return true;
        },
        120);
  }
}
BENCHMARK(BM_EightSpeakingAloudAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// From startSpeakingString: to the first word event, which is released once the first sample
// has been played at the sink.
void BM_StartToFirstHeardWord(benchmark::State& state) {
  Pool pool;
  Counter counter;
  BenchSynth synth(&counter);
  id text = zqv::rt::stringWithUTF8("Hello there, this is a test.");
  double total = 0;
  for (auto _ : state) {
    counter = Counter{};
    Clock::time_point start = Clock::now();
    send<BOOL>(synth.synth, sel("startSpeakingString:"), text);
    zqv::platform::runCurrentEventLoopUntil([&] { return counter.words > 0; }, 10);
    total += std::chrono::duration<double, std::milli>(counter.firstWord - start).count();
    state.PauseTiming();
    send<void>(synth.synth, sel("stopSpeaking"));
    zqv::platform::runCurrentEventLoopUntil([&] { return counter.finishes > 0; }, 10);
    state.ResumeTiming();
  }
  state.counters["first_word_ms"] = total / double(state.iterations());
}
BENCHMARK(BM_StartToFirstHeardWord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// A stream that notes when its first sample was played, wrapped around the null sink's.
class TimedStream : public zqv::audio::AudioStream {
 public:
  explicit TimedStream(std::unique_ptr<zqv::audio::AudioStream> inner) : inner_(std::move(inner)) {}
  bool write(const std::int16_t* s, std::size_t n) override {
    if (firstWrite_.load() == Clock::time_point{}) firstWrite_ = Clock::now();
    for (std::size_t i = 0; i < n && firstAudible_ == UINT64_MAX; ++i) {
      if (std::abs(int(s[i])) > kAudible) firstAudible_ = written_ + i;
    }
    written_ += n;
    return inner_->write(s, n);
  }
  std::uint64_t framesWritten() const override { return inner_->framesWritten(); }
  std::uint64_t framesPlayed() override {
    std::uint64_t played = inner_->framesPlayed();
    if (played > 0 && firstPlayed_.load() == Clock::time_point{}) firstPlayed_ = Clock::now();
    return played;
  }
  void setPaused(bool p) override { inner_->setPaused(p); }
  void discardQueued() override { inner_->discardQueued(); }
  std::string lastError() const override { return inner_->lastError(); }
  std::atomic<Clock::time_point> firstWrite_{};
  std::atomic<Clock::time_point> firstPlayed_{};
  // The first sample that is more than silence (the engine thread's, read once a word came).
  static constexpr int kAudible = 300;
  std::uint64_t firstAudible_ = UINT64_MAX;
  std::uint64_t written_ = 0;

 private:
  std::unique_ptr<zqv::audio::AudioStream> inner_;
};

// Through the speech core: start to first sample at the sink, start to the first audible sample
// heard (the first sample more than silence, played in real time from the first sample played),
// and the delay between the first sample being played and its word event reaching the event
// loop. For espeak-ng's US English voice and for flite's slt and kal16.
void BM_CoreFirstSampleAndEventDelay(benchmark::State& state) {
  static const char* const kVoices[] = {"org.zqv.speech.voice.en-us", "org.zqv.speech.voice.slt",
                                        "org.zqv.speech.voice.kal16"};
  zqv::engine::EngineSnapshot snapshot = zqv::engine::engineSnapshot();
  const zqv::engine::CatalogueVoice* voice = snapshot.catalogue->find(kVoices[state.range(0)]);
  if (voice == nullptr) {
    state.SkipWithError("the voice is not there");
    return;
  }
  state.SetLabel(voice->identifier);
  double firstAudible = 0;
  EventLoopRef loop = GetCurrentEventLoop();
  double firstSample = 0, eventDelay = 0;
  for (auto _ : state) {
    auto inner = zqv::audio::audioDriverNamed("null")->openStream({snapshot.sampleRate, 1}).value();
    auto stream = std::make_unique<TimedStream>(std::move(inner));
    TimedStream* timed = stream.get();
    std::atomic<bool> word{false}, done{false};
    Clock::time_point wordAt{};
    zqv::engine::SpeakRequest request;
    request.text = u"Hello there, this is a test.";
    request.voice = voice->choice;
    request.stream = std::move(stream);
    request.sink = [&, loop](const zqv::engine::SpeechEvent& ev) {
      zqv::platform::postToEventLoop(loop, [&, ev] {
        if (ev.kind == zqv::engine::SpeechEvent::Kind::kWord && !word) {
          wordAt = Clock::now();
          word = true;
        }
        if (ev.kind == zqv::engine::SpeechEvent::Kind::kFinish) done = true;
      });
    };
    Clock::time_point start = Clock::now();
    auto utterance = zqv::engine::speak(snapshot, std::move(request));
    zqv::platform::runCurrentEventLoopUntil([&] { return word.load(); }, 10);
    firstSample +=
        std::chrono::duration<double, std::milli>(timed->firstWrite_.load() - start).count();
    firstAudible +=
        std::chrono::duration<double, std::milli>(timed->firstPlayed_.load() - start).count() +
        1000.0 * double(timed->firstAudible_) / snapshot.sampleRate;
    eventDelay +=
        std::chrono::duration<double, std::milli>(wordAt - timed->firstPlayed_.load()).count();
    utterance->stop(zqv::engine::Boundary::kImmediate);
    zqv::platform::runCurrentEventLoopUntil([&] { return done.load(); }, 10);
  }
  state.counters["first_sample_ms"] = firstSample / double(state.iterations());
  state.counters["heard_to_event_ms"] = eventDelay / double(state.iterations());
  state.counters["first_audible_ms"] = firstAudible / double(state.iterations());
}
BENCHMARK(BM_CoreFirstSampleAndEventDelay)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// A 2,000-word text rendered to WAV, its volume changed once the host has seen `range(0)`
// word events (0: never). Plain text is synthesised in sentences, so the change costs the
// sentence it falls in; with an embedded command the text is one SSML document, and going on
// with new settings synthesises everything before the word again.
void BM_RenderWithVolumeChange(benchmark::State& state) {
  Pool pool;
  const int changeAt = int(state.range(0));
  const bool commands = state.range(1) != 0;
  const std::string text = (commands ? "[[sync 1]]" : "") + words(2000);
  fs::path path = benchFolder() / "change.wav";
  for (auto _ : state) {
    Counter counter;
    BenchSynth synth(&counter);
    id url = send<id>(zqv::rt::lookUpClass("NSURL"), sel("fileURLWithPath:"),
                      zqv::rt::stringWithUTF8(path.string()));
    send<BOOL>(synth.synth, sel("startSpeakingString:toURL:"), zqv::rt::stringWithUTF8(text), url);
    if (changeAt > 0) {
      zqv::platform::runCurrentEventLoopUntil(
          [&] { return counter.words >= changeAt || counter.finishes > 0; }, 600);
      send<void>(synth.synth, sel("setVolume:"), 0.5f);
    }
    zqv::platform::runCurrentEventLoopUntil([&] { return counter.finishes > 0; }, 600);
  }
  state.counters["audio_s"] = fileSeconds(path);
}
BENCHMARK(BM_RenderWithVolumeChange)
    ->ArgsProduct({{0, 1000, 1900}, {0, 1}})
    ->ArgNames({"change_at_word", "commands"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A stream that notes when its queue was dropped and when samples came again after that.
class GapStream : public zqv::audio::AudioStream {
 public:
  explicit GapStream(std::unique_ptr<zqv::audio::AudioStream> inner) : inner_(std::move(inner)) {}
  bool write(const std::int16_t* s, std::size_t n) override {
    if (discarded_.load() != Clock::time_point{} && resumed_.load() == Clock::time_point{}) {
      resumed_ = Clock::now();
    }
    return inner_->write(s, n);
  }
  std::uint64_t framesWritten() const override { return inner_->framesWritten(); }
  std::uint64_t framesPlayed() override { return inner_->framesPlayed(); }
  void setPaused(bool p) override { inner_->setPaused(p); }
  void discardQueued() override {
    if (discarded_.load() == Clock::time_point{}) discarded_ = Clock::now();
    inner_->discardQueued();
  }
  std::string lastError() const override { return inner_->lastError(); }
  std::atomic<Clock::time_point> discarded_{};
  std::atomic<Clock::time_point> resumed_{};

 private:
  std::unique_ptr<zqv::audio::AudioStream> inner_;
};

// Speaking aloud, the rate changed while the third word is heard: the silence between the end
// of that word, where the queued audio is dropped, and the first sample synthesised again with
// the new rate. With an embedded command (one SSML document) the words before are synthesised
// again as well.
void BM_AloudRateChangeGap(benchmark::State& state) {
  zqv::engine::EngineSnapshot snapshot = zqv::engine::engineSnapshot();
  const zqv::engine::CatalogueVoice* voice = snapshot.catalogue->find("org.zqv.speech.voice.en-us");
  if (voice == nullptr) {
    state.SkipWithError("no US English voice");
    return;
  }
  const bool commands = state.range(0) != 0;
  std::u16string text = commands ? u"[[sync 1]]" : u"";
  for (char c : words(40)) text.push_back(char16_t(c));
  EventLoopRef loop = GetCurrentEventLoop();
  double gap = 0;
  for (auto _ : state) {
    auto inner = zqv::audio::audioDriverNamed("null")->openStream({snapshot.sampleRate, 1}).value();
    auto stream = std::make_unique<GapStream>(std::move(inner));
    GapStream* timed = stream.get();
    std::atomic<int> heard{0};
    std::atomic<bool> done{false};
    zqv::engine::SpeakRequest request;
    request.text = text;
    request.voice = voice->choice;
    request.stream = std::move(stream);
    request.sink = [&, loop](const zqv::engine::SpeechEvent& ev) {
      zqv::platform::postToEventLoop(loop, [&, ev] {
        if (ev.kind == zqv::engine::SpeechEvent::Kind::kWord) ++heard;
        if (ev.kind == zqv::engine::SpeechEvent::Kind::kFinish) done = true;
      });
    };
    auto utterance = zqv::engine::speak(snapshot, std::move(request));
    zqv::platform::runCurrentEventLoopUntil([&] { return heard.load() >= 3; }, 10);
    utterance->setRate(300);
    zqv::platform::runCurrentEventLoopUntil(
        [&] { return timed->resumed_.load() != Clock::time_point{}; }, 10);
    gap +=
        std::chrono::duration<double, std::milli>(timed->resumed_.load() - timed->discarded_.load())
            .count();
    utterance->stop(zqv::engine::Boundary::kImmediate);
    zqv::platform::runCurrentEventLoopUntil([&] { return done.load(); }, 10);
  }
  state.counters["gap_ms"] = gap / double(state.iterations());
}
BENCHMARK(BM_AloudRateChangeGap)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("commands")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// One count and n voice lists, as a host enumerating the voices asks for them.
void BM_EnumerateVoices(benchmark::State& state) {
  Pool pool;
  Class cls = zqv::rt::lookUpClass("NSSpeechSynthesizer");
  std::size_t n = 0;
  for (auto _ : state) {
    Pool inner;
    id list = send<id>(cls, sel("availableVoices"));
    n = send<std::uintptr_t>(list, sel("count"));
    for (std::size_t i = 0; i < n; ++i) {
      id l = send<id>(cls, sel("availableVoices"));
      benchmark::DoNotOptimize(send<id>(l, sel("objectAtIndex:"), std::uintptr_t(i)));
    }
  }
  state.counters["voices"] = double(n);
}
BENCHMARK(BM_EnumerateVoices)->Unit(benchmark::kMicrosecond);

}  // namespace

// The plug-in's string conversions against a direct ICU conversion of the same text, a million
// host calls that each autorelease a temporary platform string while the host runs its event
// loop, and the heap that each synthesizer made and released leaves behind.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cocoa/StringConversion.h"
#include "host/HostEntries.h"
#include "zqv/foundation.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"
#include "zqv/testing/platform_testing.h"

namespace {

using zqv::host::Object;
using zqv::host::Runtime;
using zqv::host::TestHooks;
using zqv::host::Value;

// Texts of about `bytes` bytes of UTF-8: ASCII only, or mixed scripts (Latin, Greek, Cyrillic,
// CJK and emoji).
std::string MakeText(std::size_t bytes, bool mixed) {
  const std::string piece =
      mixed ? "Hello \xC3\xA9t\xC3\xA9 \xCE\xB1\xCE\xB2 \xD0\xB4\xD0\xB0 \xE4\xB8\xAD\xE6\x96\x87 "
              "\xF0\x9F\x98\x80 "
            : "The quick brown fox jumps over the lazy dog. ";
  std::string text;
  while (text.size() + piece.size() <= bytes) text += piece;
  return text;
}

std::u16string ToUTF16(const std::string& text) {
  std::u16string units(text.size(), u'\0');
  int32_t length = 0;
  UErrorCode error = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()), &length,
                text.data(), static_cast<int32_t>(text.size()), &error);
  units.resize(static_cast<std::size_t>(length));
  return units;
}

void UseHost() {
  static const bool set = (host::SetResolver(TestHooks::resolver()), true);
  (void)set;
}

void SetUp(benchmark::State& state, std::string* text) {
  *text = MakeText(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  state.SetBytesProcessed(0);
}

void BM_MakeStringFromCFString(benchmark::State& state) {
  UseHost();
  std::string text;
  SetUp(state, &text);
  const std::u16string units = ToUTF16(text);
  CFStringRef string = CFStringCreateWithCharacters(kCFAllocatorDefault,
                                                    reinterpret_cast<const UniChar*>(units.data()),
                                                    static_cast<CFIndex>(units.size()));
  for (auto _ : state) {
    HostString made = MakeStringFromCFString(string);
    benchmark::DoNotOptimize(made);
    host::REALUnlockString(made);
  }
  CFRelease(string);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// ICU's UTF-16 to UTF-8 conversion into a buffer of the same worst-case size, made per call.
void BM_IcuUTF16ToUTF8(benchmark::State& state) {
  std::string text;
  SetUp(state, &text);
  const std::u16string units = ToUTF16(text);
  for (auto _ : state) {
    std::string out(units.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length,
                reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()),
                &error);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_MakeCFStringFromString(benchmark::State& state) {
  UseHost();
  std::string text;
  SetUp(state, &text);
  HostString string = host::REALBuildString(text.data(), static_cast<std::int32_t>(text.size()));
  host::REALSetStringEncoding(string, kHostEncodingUTF8);
  for (auto _ : state) {
    CFStringRef made = MakeCFStringFromString(string);
    benchmark::DoNotOptimize(made);
    CFRelease(made);
  }
  host::REALUnlockString(string);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_IcuUTF8ToUTF16(benchmark::State& state) {
  std::string text;
  SetUp(state, &text);
  for (auto _ : state) {
    std::u16string out(text.size(), u'\0');
    int32_t length = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                  text.data(), static_cast<int32_t>(text.size()), &error);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t bytes : {1 << 10, 1 << 20}) {
    for (std::int64_t mixed : {0, 1}) b->Args({bytes, mixed});
  }
  b->ArgNames({"bytes", "mixed"});
}
BENCHMARK(BM_MakeStringFromCFString)->Apply(Sizes);
BENCHMARK(BM_IcuUTF16ToUTF8)->Apply(Sizes);
BENCHMARK(BM_MakeCFStringFromString)->Apply(Sizes);
BENCHMARK(BM_IcuUTF8ToUTF16)->Apply(Sizes);

// Pools made by anyone, counted by wrapping +[NSAutoreleasePool alloc].
std::size_t gPoolsMade = 0;
IMP gPoolAlloc = nullptr;
id CountingPoolAlloc(id self, SEL cmd) {
  ++gPoolsMade;
  return reinterpret_cast<id (*)(id, SEL)>(gPoolAlloc)(self, cmd);
}

// Heap bytes in use, large blocks that malloc maps on their own included (the storage of a
// pool's entries may be one of them).
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}
double PeakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A million "setVoice" calls, each of which autoreleases the NSString made from its argument.
// The host runs its loop (real clock) for 20 ms after every 1,000 calls, so that the calls are
// spread over about half a minute and the 10-second recycling timer fires between them.
void BM_MillionHostCallsWithTemporaryStrings(benchmark::State& state) {
  setenv("ZQV_AUDIO_SINK", "null", 1);
  zqv::platform::testing::useSpeechEngine("scripted");
  auto& host = Runtime::instance();
  host.loadPlugin(std::string(ZQV_BUILD_DIR) + "/plugins/ZQVSpeech.so",
                  Runtime::ExceptionBundle::Skip);
  host.loadPlugin(std::string(ZQV_BUILD_DIR) + "/plugins/ZQVException.so");
  Class poolMeta = zqv::rt::metaclass(zqv::rt::lookUpClass("NSAutoreleasePool"));
  gPoolAlloc = zqv::rt::findMethod(poolMeta, zqv::rt::sel("alloc"));
  zqv::rt::replaceMethod(poolMeta, zqv::rt::sel("alloc"), reinterpret_cast<IMP>(&CountingPoolAlloc),
                         zqv::rt::methodTypes(poolMeta, zqv::rt::sel("alloc")));
  Object synthesizer = host.newObject("NSSpeechSynthesizerZQV");
  const Value voice(host.call(synthesizer, "voice").text());
  const std::size_t voiceUnits = zqv::rt::toUTF16(zqv::rt::stringWithUTF8(voice.text())).size();

  constexpr int kCalls = 1000000;
  constexpr int kMeasured = 100000;
  double bytesPerString = 0;
  const std::size_t poolsBefore = gPoolsMade;
  for (auto _ : state) {
    // Heap growth per call while no pool is replaced: what each autoreleased string keeps.
    const std::size_t heapBefore = HeapInUse();
    for (int i = 0; i < kMeasured; ++i) host.call(synthesizer, "setVoice", {voice});
    bytesPerString = static_cast<double>(HeapInUse() - heapBefore) / kMeasured;
    for (int i = kMeasured; i < kCalls; ++i) {
      host.call(synthesizer, "setVoice", {voice});
      if (i % 1000 == 0) host.runEventLoop(0.02);
    }
  }
  state.counters["peak_rss_MiB"] = PeakResidentMiB();
  state.counters["pool_replacements"] = static_cast<double>(gPoolsMade - poolsBefore);
  state.counters["bytes_per_string"] = bytesPerString;
  state.counters["bytes_beyond_chars"] = bytesPerString - 2.0 * static_cast<double>(voiceUnits);
  state.counters["calls"] = kCalls;
}
BENCHMARK(BM_MillionHostCallsWithTemporaryStrings)->Iterations(1)->Unit(benchmark::kSecond);

// The host with both bundles loaded, speech aloud going to the null sink.
Runtime& LoadSpeechBundles() {
  setenv("ZQV_AUDIO_SINK", "null", 1);
  auto& host = Runtime::instance();
  host.loadPlugin(std::string(ZQV_BUILD_DIR) + "/plugins/ZQVSpeech.so");
  host.loadPlugin(std::string(ZQV_BUILD_DIR) + "/plugins/ZQVException.so");
  return host;
}

// Synthesizers made and released, one after the other, as a host program makes them: without
// speaking (0), after a file render (1) or after speaking aloud on the null sink (2), or
// released while they render (3) or speak aloud (4), their loop run a little after each. Reports
// the heap bytes that each cycle leaves behind while no pool is replaced. The pool is replaced
// only once resident memory has moved by 10 MiB, so what a cycle autoreleases (the text, and the
// URL of a render, of its start) stays until then: with `pool` 1 each cycle runs inside a pool
// of its own (which a host program cannot do), so that what is left is what stays for good;
// the aim there is no growth beyond noise. Run with ZQV_ENGINE_WORKERS=1 for that: a pool of
// engine workers that grows during the cycles (renders released while they render keep more
// workers busy) adds its workers' buffers to the figure.
void BM_SynthesizerCycles(benchmark::State& state) {
  Runtime& host = LoadSpeechBundles();
  const int mode = static_cast<int>(state.range(0));
  const int cycles = static_cast<int>(state.range(1));
  const bool ownPool = state.range(2) != 0;
  const std::string url = "file://" + std::string(ZQV_BUILD_DIR) + "/bench-cycle.wav";
  auto cycle = [&] {
    id pool = ownPool ? zqv::rt::newObject(zqv::rt::lookUpClass("NSAutoreleasePool")) : nil;
    struct Drain {
      id pool;
      ~Drain() { zqv::rt::release(pool); }
    } drain{pool};
    Object synthesizer = host.newObject("NSSpeechSynthesizerZQV");
    if (mode == 0) return;
    const bool render = mode == 1 || mode == 3;
    const char* text = mode >= 3 ? "Hi there, this text is still being spoken." : "Hi.";
    const bool started =
        render ? host.call(synthesizer, "startSpeakingString", {Value(text), Value(url)}).boolean()
               : host.call(synthesizer, "startSpeakingString", {Value(text)}).boolean();
    if (!started) state.SkipWithError("speaking did not start");
    if (mode >= 3) {
      host.runEventLoop(0.001);
      return;
    }
    host.runEventLoopUntil([&] { return !host.call(synthesizer, "isSpeaking").boolean(); }, 30);
  };
  // Warm up: voices, engine and caches are made once.
  for (int i = 0; i < 50; ++i) cycle();
  host.runEventLoop(0.05);
  double bytesPerCycle = 0;
  for (auto _ : state) {
    const std::size_t before = HeapInUse();
    for (int i = 0; i < cycles; ++i) cycle();
    host.runEventLoop(0.05);
    bytesPerCycle = (static_cast<double>(HeapInUse()) - static_cast<double>(before)) / cycles;
  }
  std::remove((std::string(ZQV_BUILD_DIR) + "/bench-cycle.wav").c_str());
  state.counters["bytes_per_cycle"] = bytesPerCycle;
  state.counters["cycles"] = cycles;
}
BENCHMARK(BM_SynthesizerCycles)
    ->ArgNames({"mode", "cycles", "pool"})
    ->Args({0, 3000, 0})
    ->Args({1, 1000, 0})
    ->Args({2, 50, 0})
    ->Args({3, 3000, 0})
    ->Args({4, 3000, 0})
    ->Args({1, 1000, 1})
    ->Args({3, 3000, 1})
    ->Args({4, 3000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The same cycles of synthesizers released while they render (3) or speak aloud (4), tens of
// thousands of them over minutes, with the recycling timer free to run between them (it replaces
// the pool once resident memory has moved by 10 MiB). Every 1,000 cycles it prints the heap in
// use and the resident size to standard error: memory that is bounded
// rises to about the 10 MiB step and falls back at each replacement, while memory that grows
// for good rises from one low to the next. The counters give the lows of the first and the last
// quarter of the run and the growth per cycle between them.
//
// The renders go into the build folder, or into the folder ZQV_BENCH_RENDER_DIR names. Each
// finished render is flushed to its disk; on a disk that other work keeps busy the flushes can
// fall behind the cycles, and the renders stopped but not yet finished then fill the heap. A
// folder in memory (/dev/shm) keeps that out of the figures of the pool.
void BM_SynthesizerCyclesOverTime(benchmark::State& state) {
  Runtime& host = LoadSpeechBundles();
  const int mode = static_cast<int>(state.range(0));
  const int cycles = static_cast<int>(state.range(1));
  const char* renderDir = std::getenv("ZQV_BENCH_RENDER_DIR");
  const std::string file =
      std::string(renderDir != nullptr && *renderDir != '\0' ? renderDir : ZQV_BUILD_DIR) +
      "/bench-cycle-long.wav";
  const std::string url = "file://" + file;
  auto cycle = [&] {
    Object synthesizer = host.newObject("NSSpeechSynthesizerZQV");
    const char* text = "Hi there, this text is still being spoken.";
    const bool started =
        mode == 3
            ? host.call(synthesizer, "startSpeakingString", {Value(text), Value(url)}).boolean()
            : host.call(synthesizer, "startSpeakingString", {Value(text)}).boolean();
    if (!started) state.SkipWithError("speaking did not start");
    host.runEventLoop(0.001);
  };
  auto residentMiB = [] {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
      std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
  };
  constexpr double kMiB = 1048576.0;
  for (int i = 0; i < 50; ++i) cycle();
  double firstLow = 1e300;
  double lastLow = 1e300;
  double highest = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= cycles; ++i) {
      cycle();
      if (i % 1000 != 0) continue;
      const double heap = static_cast<double>(HeapInUse()) / kMiB;
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "cycles %6d  %6.1f s  heap %7.2f MiB  resident %7.2f MiB\n", i, seconds,
                   heap, residentMiB());
      if (i <= cycles / 4) firstLow = std::min(firstLow, heap);
      if (i > cycles - cycles / 4) lastLow = std::min(lastLow, heap);
      highest = std::max(highest, heap);
    }
  }
  std::remove(file.c_str());
  state.counters["heap_low_first_quarter_MiB"] = firstLow;
  state.counters["heap_low_last_quarter_MiB"] = lastLow;
  state.counters["heap_high_MiB"] = highest;
  state.counters["growth_between_lows_B_per_cycle"] =
      (lastLow - firstLow) * kMiB / (0.75 * static_cast<double>(cycles));
  state.counters["cycles"] = cycles;
}
BENCHMARK(BM_SynthesizerCyclesOverTime)
    ->ArgNames({"mode", "cycles"})
    ->Args({3, 120000})
    ->Args({4, 120000})
    // Aloud a cycle autoreleases about a quarter of what a render's does, so the pool is
    // replaced about a quarter as often: this run sees as many replacements as a render's.
    ->Args({4, 480000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

// Throughput of text preparation, per UTF-16 unit of the original text.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/text/PreparedText.h"

namespace {

using zqv::engine::PreparedText;
using zqv::engine::prepareText;

// Appends whole units only, so the result can run past the size asked for: the 10-unit "[[slnc
// 0]]" asked to fill 1048576 gives 1048580. A size of 0 gives an empty text; an empty unit would
// keep the loop from ending.
std::u16string repeat(std::u16string_view unit, std::size_t units) {
  std::u16string text;
  while (text.size() < units) text += unit;
  return text;
}

const std::u16string kSentence = u"The quick brown fox jumps over 1,234 lazy dogs, twice. ";
const std::u16string kCommands = u"The quick [[sync 0x1; rate +10]]brown fox [[slnc 20]]jumps. ";
const std::u16string kSsml = u"The quick <mark name='a'/>brown <b>fox</b> &amp; dogs. ";

void prepare(benchmark::State& state, std::u16string text) {
  for (auto _ : state) {
    PreparedText p = prepareText(text, {});
    benchmark::DoNotOptimize(p.input.data());
  }
  // Counts two bytes per UTF-16 unit of the real text, overshoot and prefix included, so half the
  // reported byte rate is the rate in units.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}

void BM_PreparePlain(benchmark::State& state) {
  prepare(state, repeat(kSentence, static_cast<std::size_t>(state.range(0))));
}
void BM_PrepareCommands(benchmark::State& state) {
  prepare(state, repeat(kCommands, static_cast<std::size_t>(state.range(0))));
}
void BM_PrepareSsml(benchmark::State& state) {
  // The tag goes in front once, outside the repeated unit, which makes this text 7 units longer
  // than repeat returns.
  prepare(state, u"<speak>" + repeat(kSsml, static_cast<std::size_t>(state.range(0))));
}
void BM_PrepareOnlyCommands(benchmark::State& state) {
  prepare(state, repeat(u"[[slnc 0]]", static_cast<std::size_t>(state.range(0))));
}

// The merging of one word event per word, as the engine delivers them.
void BM_WordsDue(benchmark::State& state) {
  std::u16string text = repeat(kSentence, 1 << 16);
  // Prepared before the timed loop, so only the wordsDue calls are measured.
  PreparedText p = prepareText(text, {});
  std::size_t events = 0;
  for (auto _ : state) {
    // Starts again at 0 in each pass, so that every pass walks the words from the first one.
    std::size_t next = 0;
    for (const auto& w : p.words) {
      auto due = zqv::engine::wordsDue(p, w.location + 1, w.length, next);
      benchmark::DoNotOptimize(due.data());
    }
    events += p.words.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}

BENCHMARK(BM_PreparePlain)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_PrepareCommands)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_PrepareSsml)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_PrepareOnlyCommands)->Arg(1 << 20);
BENCHMARK(BM_WordsDue);

}  // namespace

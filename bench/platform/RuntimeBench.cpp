// The cost of a message send and of a respondsToSelector: query on a cached method.
#include <benchmark/benchmark.h>

#include "zqv/foundation.h"
#include "zqv/objc.h"

namespace {

using namespace zqv::rt;

Class benchClass() {
  static Class cls = [] {
    Class c = allocateClassPair(lookUpClass("NSObject"), "BenchObject");
    auto answer = +[](id, SEL) -> int { return 42; };
    addMethod(c, sel("answer"), reinterpret_cast<IMP>(answer), "i@:");
    registerClassPair(c);
    return c;
  }();
  return cls;
}

void BM_MessageSend(benchmark::State& state) {
  id object = newObject(benchClass());
  SEL answer = sel("answer");
  for (auto _ : state) {
    benchmark::DoNotOptimize(send<int>(object, answer));
  }
  release(object);
}
BENCHMARK(BM_MessageSend);

// An inherited root method, found through the subclass's cache.
void BM_MessageSendInherited(benchmark::State& state) {
  id object = newObject(benchClass());
  SEL hash = sel("hash");
  for (auto _ : state) {
    benchmark::DoNotOptimize(send<std::uintptr_t>(object, hash));
  }
  release(object);
}
BENCHMARK(BM_MessageSendInherited);

void BM_RespondsToSelector(benchmark::State& state) {
  id object = newObject(benchClass());
  SEL responds = sel("respondsToSelector:");
  SEL query = state.range(0) != 0 ? sel("answer") : sel("speechSynthesizer:willSpeakWord:");
  for (auto _ : state) {
    benchmark::DoNotOptimize(send<BOOL>(object, responds, query));
  }
  release(object);
}
BENCHMARK(BM_RespondsToSelector)->ArgName("implemented")->Arg(1)->Arg(0);

void BM_RetainRelease(benchmark::State& state) {
  id object = newObject(benchClass());
  for (auto _ : state) {
    retain(object);
    release(object);
  }
  release(object);
}
BENCHMARK(BM_RetainRelease);

}  // namespace

namespace {

// Interning a selector name that is already known, as `sel("...")` at a call site does.
void BM_SelectorLookup(benchmark::State& state) {
  zqv::rt::sel("speechSynthesizer:willSpeakWord:ofString:");
  for (auto _ : state) {
    benchmark::DoNotOptimize(zqv::rt::sel("speechSynthesizer:willSpeakWord:ofString:"));
  }
}
BENCHMARK(BM_SelectorLookup);

}  // namespace

// What one host call costs through the runtime: overload choice, argument marshalling, the
// libffi call and the result's conversion; and an event delivered through a libffi closure.
#include <benchmark/benchmark.h>

#include <string>

#include "zqv/host/Runtime.h"

namespace {

using zqv::host::Object;
using zqv::host::Runtime;
using zqv::host::Value;

Runtime& LoadedRuntime() {
  static Runtime& runtime = [&]() -> Runtime& {
    Runtime& r = Runtime::instance();
    r.loadPlugin(std::string(ZQV_BUILD_DIR) + "/test-plugins/HostTestValues.so");
    return r;
  }();
  return runtime;
}

void BM_IntegerCall(benchmark::State& state) {
  Runtime& runtime = LoadedRuntime();
  Object object = runtime.newObject("HostTestValues", {1});
  std::int32_t n = 0;
  for (auto _ : state) n = runtime.call(object, "addOne", {n}).integer();
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_IntegerCall);

void BM_MixedArgumentsCall(benchmark::State& state) {
  Runtime& runtime = LoadedRuntime();
  Object object = runtime.newObject("HostTestValues", {1});
  for (auto _ : state)
    benchmark::DoNotOptimize(runtime.call(object, "mix", {1, 0.5, true, 2}).number());
}
BENCHMARK(BM_MixedArgumentsCall);

// A string in and a string back: two host strings made and released per call.
void BM_StringEcho(benchmark::State& state) {
  Runtime& runtime = LoadedRuntime();
  Object object = runtime.newObject("HostTestValues", {1});
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(runtime.call(object, "echo", {text}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StringEcho)->Arg(16)->Arg(4096);

// One call whose handler raises two events with C++ handlers attached.
void BM_EventDelivery(benchmark::State& state) {
  Runtime& runtime = LoadedRuntime();
  Object object = runtime.newObject("HostTestValues", {1});
  std::size_t delivered = 0;
  runtime.on(object, "happened", [&](const std::vector<Value>& args) { delivered += args.size(); });
  runtime.on(object, "done", [&](const std::vector<Value>&) { ++delivered; });
  for (auto _ : state) runtime.call(object, "fire", {"word"});
  benchmark::DoNotOptimize(delivered);
}
BENCHMARK(BM_EventDelivery);

void BM_ObjectLifetime(benchmark::State& state) {
  Runtime& runtime = LoadedRuntime();
  for (auto _ : state) benchmark::DoNotOptimize(runtime.newObject("HostTestValues", {5}));
}
BENCHMARK(BM_ObjectLifetime);

}  // namespace

BENCHMARK_MAIN();

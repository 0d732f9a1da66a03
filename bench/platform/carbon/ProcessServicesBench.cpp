// Costs of the process services that run on every host call or timer tick: Gestalt reads and
// writes (twice per host event handler), task_info (once per pool timer tick), work posted to a
// loop from another thread, timer firing, and making file references.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "zqv/carbon.h"
#include "zqv/testing/platform_testing.h"

namespace {

void BM_GestaltEnterLeave(benchmark::State& state) {
  const OSType selector = FourCharCode('Z', 'Q', 'b', 'g');
  SetGestaltValue(selector, 1);
  for (auto _ : state) {
    SInt32 depth = 0;
    Gestalt(selector, &depth);
    SetGestaltValue(selector, depth + 1);
    Gestalt(selector, &depth);
    SetGestaltValue(selector, depth - 1);
  }
}
BENCHMARK(BM_GestaltEnterLeave);

void BM_TaskInfo(benchmark::State& state) {
  for (auto _ : state) {
    integer_t info[TASK_BASIC_INFO_COUNT];
    mach_msg_type_number_t count = TASK_BASIC_INFO_COUNT;
    benchmark::DoNotOptimize(task_info(mach_task_self(), TASK_BASIC_INFO, info, &count));
  }
}
BENCHMARK(BM_TaskInfo);

// Work posted from another thread, as the audio side posts speech events, until the loop's
// thread has run all of it. Reports items per second.
void BM_PostFromAnotherThread(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  EventLoopRef loop = GetCurrentEventLoop();
  for (auto _ : state) {
    int ran = 0;
    std::thread poster([&] {
      for (int i = 0; i < batch; ++i) zqv::platform::postToEventLoop(loop, [&ran] { ++ran; });
    });
    zqv::platform::runCurrentEventLoopUntil([&] { return ran == batch; }, 60.0);
    poster.join();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostFromAnotherThread)->Arg(1)->Arg(1000)->UseRealTime();

// One item posted from another thread to a loop that is waiting for it: the wake-up latency.
void BM_PostWakeLatency(benchmark::State& state) {
  EventLoopRef loop = GetCurrentEventLoop();
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  bool ran = false;  // written by the posted work, on this thread
  std::thread poster([&] {
    while (!stop) {
      if (go.exchange(false)) {
        zqv::platform::postToEventLoop(loop, [&ran] { ran = true; });
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (auto _ : state) {
    ran = false;
    go = true;
    zqv::platform::runCurrentEventLoopUntil([&] { return ran; }, 10.0);
  }
  stop = true;
  poster.join();
}
BENCHMARK(BM_PostWakeLatency)->UseRealTime();

void countTick(EventLoopTimerRef, void* data) { ++*static_cast<long*>(data); }

// Timers firing under the manual clock, a hundred installed on one loop.
void BM_TimerTicks(benchmark::State& state) {
  zqv::platform::testing::useManualClock(true);
  long ticks = 0;
  EventLoopTimerRef timers[100];
  for (auto& timer : timers) {
    InstallEventLoopTimer(GetCurrentEventLoop(), 10.0, 10.0, countTick, &ticks, &timer);
  }
  for (auto _ : state) {
    zqv::platform::testing::advanceClock(10.0);
    RunCurrentEventLoop(0);
  }
  for (auto& timer : timers) RemoveEventLoopTimer(timer);
  zqv::platform::testing::useManualClock(false);
  state.SetItemsProcessed(ticks);
}
BENCHMARK(BM_TimerTicks);

void BM_FSPathMakeRef(benchmark::State& state) {
  for (auto _ : state) {
    FSRef ref;
    benchmark::DoNotOptimize(
        FSPathMakeRef(reinterpret_cast<const UInt8*>("/usr/share/doc"), &ref, nullptr));
  }
}
BENCHMARK(BM_FSPathMakeRef);

}  // namespace

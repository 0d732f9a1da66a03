// Start-up, the family's callback depth and pool recycling, through the built bundles. Every
// scenario runs in a fresh process, where the depth selector is still undefined and neither
// bundle has started.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <string>

#include "tests/bundles/support/cocoa/PluginHost.h"
#include "zqv/carbon.h"

namespace {

namespace testing_ = zqv::platform::testing;
using plugin_test::Host;

constexpr OSType kDepth = FourCharCode('Z', 'Q', 'V', 'm');
constexpr std::uint64_t kBaseline = 200u << 20;
constexpr std::int64_t kThreshold = 10485760;

SInt32 Depth(OSErr* error = nullptr) {
  SInt32 value = -99;
  const OSErr result = Gestalt(kDepth, &value);
  if (error != nullptr) *error = result;
  return value;
}

std::size_t PoolsMade() { return testing_::countSent("NSAutoreleasePool", "alloc"); }

// Moves the manual clock on by `seconds` and runs the host's loop, so due timers fire.
void Tick(double seconds = 10.0) {
  testing_::advanceClock(seconds);
  zqv::host::Runtime::instance().runEventLoop(0.0);
}

void SetResident(std::int64_t bytes) {
  testing_::setResidentSize(static_cast<std::uint64_t>(bytes));
}

// Starts the speech bundle by making voice objects, with the manual clock, a set resident size
// and recording on.
void StartSpeechBundle(int objects = 1) {
  testing_::useManualClock(true);
  SetResident(kBaseline);
  testing_::startRecording();
  auto& host = Host(false);
  for (int i = 0; i < objects; ++i) host.newObject("NSVoiceZQV");
}

TEST(CocoaSupportTest, TheFirstPluginStartsOnceDefinesTheDepthAndOwnsThePool) {
  PLUGIN_TEST_IN_FRESH_PROCESS({
    OSErr error = 0;
    Depth(&error);
    EXPECT_EQ(error, gestaltUndefSelectorErr);
    StartSpeechBundle(3);
    EXPECT_EQ(Depth(&error), 1);
    EXPECT_EQ(error, noErr);
    EXPECT_EQ(testing_::countSent("NSApplication", "sharedApplication"), 1u);
    EXPECT_EQ(PoolsMade(), 1u);
    EXPECT_NE(NSGetUncaughtExceptionHandler(), nullptr);

    // The timer first fires 10.0 seconds after start-up, then every 10.0 seconds.
    SetResident(kBaseline + 3 * kThreshold);
    Tick(9.999);
    EXPECT_EQ(PoolsMade(), 1u);
    Tick(0.001);
    EXPECT_EQ(PoolsMade(), 2u);
    SetResident(kBaseline);
    Tick(9.999);
    EXPECT_EQ(PoolsMade(), 2u);
    Tick(0.001);
    EXPECT_EQ(PoolsMade(), 3u);
  });
}

TEST(CocoaSupportTest, ASecondPluginInstallsItsOwnHandlerButMakesNoPoolOrTimer) {
  PLUGIN_TEST_IN_FRESH_PROCESS({
    StartSpeechBundle();
    auto speechHandler = NSGetUncaughtExceptionHandler();
    auto& host = Host(true);
    host.newObject("NSExceptionZQV");
    host.newObject("NSExceptionZQV");
    EXPECT_EQ(testing_::countSent("NSApplication", "sharedApplication"), 2u);
    EXPECT_EQ(PoolsMade(), 1u);
    EXPECT_EQ(Depth(), 1);
    // Each bundle installs its own copy of the handler.
    EXPECT_NE(NSGetUncaughtExceptionHandler(), nullptr);
    EXPECT_NE(NSGetUncaughtExceptionHandler(), speechHandler);
    // Only one timer runs: one replacement per tick.
    SetResident(kBaseline + 3 * kThreshold);
    Tick();
    EXPECT_EQ(PoolsMade(), 2u);
  });
}

TEST(CocoaSupportTest, NoReplacementWhileAHostEventHandlerRuns) {
  PLUGIN_TEST_IN_FRESH_PROCESS({
    StartSpeechBundle();
    SetResident(kBaseline + 50 * kThreshold);
    // Another member of the family is inside a host event handler.
    SetGestaltValue(kDepth, 2);
    Tick();
    SetGestaltValue(kDepth, 3);
    Tick();
    EXPECT_EQ(PoolsMade(), 1u);
    SetGestaltValue(kDepth, 1);
    Tick();
    EXPECT_EQ(PoolsMade(), 2u);
  });
}

TEST(CocoaSupportTest, OnlyAChangeOfMoreThanTenMebibytesReplacesThePool) {
  PLUGIN_TEST_IN_FRESH_PROCESS({
    StartSpeechBundle();
    struct Step {
      std::int64_t resident;
      std::size_t poolsAfter;
    };
    // The baseline moves to the resident size at each replacement.
    const Step steps[] = {
        {kBaseline + kThreshold, 1},
        {kBaseline - kThreshold, 1},
        {kBaseline + kThreshold + 1, 2},
        {kBaseline + kThreshold + 1, 2},
        {kBaseline, 3},
        {kBaseline - kThreshold, 3},
        {kBaseline - kThreshold - 1, 4},
    };
    for (const Step& step : steps) {
      SetResident(step.resident);
      Tick();
      EXPECT_EQ(PoolsMade(), step.poolsAfter) << "resident " << step.resident;
    }
  });
}

TEST(CocoaSupportTest, AnAutoreleasedObjectLivesUntilTheReplacementAfterNext) {
  PLUGIN_TEST_IN_FRESH_PROCESS({
    StartSpeechBundle();
    // Autoreleased into the start-up pool, then into the pool of the first replacement.
    id first = zqv::rt::autorelease(zqv::rt::retain(zqv::rt::makeString("first")));
    testing_::startRecording();
    SetResident(kBaseline + 2 * kThreshold);
    Tick();
    // The first replacement releases the nil previous pool and keeps the start-up pool.
    EXPECT_EQ(testing_::countSent("nil", "release"), 1u);
    EXPECT_EQ(testing_::countSent("NSAutoreleasePool", "release"), 0u);
    EXPECT_EQ(zqv::rt::retainCount(first), 2u);
    id second = zqv::rt::autorelease(zqv::rt::retain(zqv::rt::makeString("second")));

    SetResident(kBaseline);
    Tick();
    EXPECT_EQ(testing_::countSent("NSAutoreleasePool", "release"), 1u);
    EXPECT_EQ(zqv::rt::retainCount(first), 1u);
    EXPECT_EQ(zqv::rt::retainCount(second), 2u);

    SetResident(kBaseline + 2 * kThreshold);
    Tick();
    EXPECT_EQ(zqv::rt::retainCount(second), 1u);
    zqv::rt::release(first);
    zqv::rt::release(second);
  });
}

TEST(CocoaSupportTest, AFailedTaskInfoAtStartUpLeavesTheBaselineAtZero) {
  PLUGIN_TEST_IN_FRESH_PROCESS({
    testing_::setTaskInfoFails(true);
    StartSpeechBundle();
    testing_::setTaskInfoFails(false);
    SetResident(kThreshold);
    Tick();
    EXPECT_EQ(PoolsMade(), 1u);
    SetResident(kThreshold + 1);
    Tick();
    EXPECT_EQ(PoolsMade(), 2u);
  });
}

TEST(CocoaSupportTest, AFailedTaskInfoAtATickStillReplacesAndKeepsTheBaseline) {
  PLUGIN_TEST_IN_FRESH_PROCESS({
    StartSpeechBundle();
    testing_::setTaskInfoFails(true);
    Tick();
    EXPECT_EQ(PoolsMade(), 2u);
    Tick();
    EXPECT_EQ(PoolsMade(), 3u);
    testing_::setTaskInfoFails(false);
    // The baseline is still the one of start-up.
    SetResident(kBaseline + kThreshold);
    Tick();
    EXPECT_EQ(PoolsMade(), 3u);
  });
}

// With the real resident figure: objects autoreleased steadily into the pool. Each replacement
// releases what the pool retired at the one before held, so the pools hold together no more
// than two thresholds' worth and what came in since the last tick, however many replacements
// there have been.
TEST(CocoaSupportTest, WhatThePoolsHoldStaysBoundedOverManyReplacements) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory away from the process's heap";
#endif
  PLUGIN_TEST_IN_FRESH_PROCESS({
    testing_::useManualClock(true);
    Host(false).newObject("NSVoiceZQV");
    auto heapInUse = [] {
      const struct mallinfo2 info = mallinfo2();
      return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
    };
    const std::string text(1000, 'x');
    // About 2 MiB a tick, in objects small enough to come from the heap.
    constexpr int kObjectsPerTick = 2000;
    constexpr int kReplacements = 6;
    const std::int64_t start = heapInUse();
    int replacements = 0;
    for (int tick = 0; tick < 200 && replacements < kReplacements; ++tick) {
      for (int i = 0; i < kObjectsPerTick; ++i) zqv::rt::autorelease(zqv::rt::makeString(text));
      testing_::startRecording();
      Tick();
      replacements += static_cast<int>(PoolsMade());
      testing_::stopRecording();
      ASSERT_LE(heapInUse() - start, 3 * kThreshold)
          << "after " << replacements << " replacements, tick " << tick;
    }
    EXPECT_EQ(replacements, kReplacements);
  });
}

}  // namespace

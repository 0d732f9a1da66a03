// Event loops and timers: firing times under the manual clock, which thread runs what, posted
// work from other threads, quitting, and exceptions escaping work.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zqv/carbon.h"
#include "zqv/foundation.h"
#include "zqv/objc.h"
#include "zqv/testing/platform_testing.h"

namespace {

namespace pt = zqv::platform::testing;
using zqv::platform::postToEventLoop;
using zqv::platform::runCurrentEventLoopUntil;

// Runs timers and posted work on event loops and checks when, where and in what order they run,
// how a run ends, and what happens to exceptions that escape. Timer callbacks are plain functions,
// so their results travel through the data pointer given at installation, often to one of these
// records, whose mutex guards the two lists. Tests based on ManualClock move timer time by hand
// and then run the loop; the others wait in real time.
struct Fires {
  std::atomic<int> count{0};
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::vector<double> times;
};

// Runs on whichever thread runs the timer's loop, so the recorded thread id shows where it fired.
// The record behind data must outlive the timer. The count goes up last, after the thread and time
// are stored.
void countFire(EventLoopTimerRef, void* data) {
  auto* fires = static_cast<Fires*>(data);
  std::lock_guard<std::mutex> lock(fires->mutex);
  fires->threads.push_back(std::this_thread::get_id());
  fires->times.push_back(zqv::platform::loopClockNow());
  ++fires->count;
}

// Timer time stands still in these tests unless advanceClock moves it, which makes firing times
// exact. The clock setting outlasts a test, so TearDown switches it back for the tests that wait
// in real time.
class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override { pt::useManualClock(true); }
  void TearDown() override { pt::useManualClock(false); }
  // Advances the test clock and runs the loop over what became due.
  static void tick(double seconds) {
    pt::advanceClock(seconds);
    // A run of length 0 handles what is due and then reports a timeout, so this is the normal
    // answer, not a failure.
    EXPECT_EQ(RunCurrentEventLoop(0), eventLoopTimedOutErr);
  }
};

TEST_F(ManualClock, RepeatingTimerFiresAtItsDelayThenEveryInterval) {
  Fires fires;
  EventLoopTimerRef timer = nullptr;
  const double start = zqv::platform::loopClockNow();
  ASSERT_EQ(InstallEventLoopTimer(GetCurrentEventLoop(), 10.0, 10.0, countFire, &fires, &timer),
            noErr);
  ASSERT_NE(timer, nullptr);

  // Without the clock moving, a run returns at once and nothing fires, however long it may run.
  EXPECT_EQ(RunCurrentEventLoop(60.0), eventLoopTimedOutErr);
  // 9.5 seconds fall short of the delay of 10. The next half second lands exactly on it, and a
  // timer due at that very moment fires.
  tick(9.5);
  EXPECT_EQ(fires.count, 0);
  tick(0.5);
  EXPECT_EQ(fires.count, 1);
  tick(10.0);
  tick(10.0);
  EXPECT_EQ(fires.count, 3);
  // The clock is now at 35, halfway between the ticks at 30 and 40.
  tick(5.0);
  EXPECT_EQ(fires.count, 3);
  {
    std::lock_guard<std::mutex> lock(fires.mutex);
    ASSERT_EQ(fires.times.size(), 3u);
    EXPECT_DOUBLE_EQ(fires.times[0] - start, 10.0);
    EXPECT_DOUBLE_EQ(fires.times[1] - start, 20.0);
    EXPECT_DOUBLE_EQ(fires.times[2] - start, 30.0);
  }

  // Ticks missed while the loop did not run are not made up; the rhythm is kept.
  pt::advanceClock(40.0);  // now 75: ticks at 40, 50, 60 and 70 were missed
  // Being 35 seconds late gives one fire, not four. The next one is due at 80, a multiple of the
  // interval, rather than at 85, ten seconds after the late fire.
  EXPECT_EQ(RunCurrentEventLoop(0), eventLoopTimedOutErr);
  EXPECT_EQ(fires.count, 4);
  tick(4.0);  // 79
  EXPECT_EQ(fires.count, 4);
  tick(1.0);  // 80
  EXPECT_EQ(fires.count, 5);

  EXPECT_EQ(RemoveEventLoopTimer(timer), noErr);
  tick(100.0);
  EXPECT_EQ(fires.count, 5);
  // The first removal ended the reference, so a second one is refused with an error.
  EXPECT_EQ(RemoveEventLoopTimer(timer), paramErr);
}

TEST_F(ManualClock, OneShotTimerFiresOnceAndZeroDelayFiresOnTheNextRun) {
  Fires once;
  Fires now;
  EventLoopTimerRef onceTimer = nullptr;
  EventLoopTimerRef nowTimer = nullptr;
  // An interval of 0 makes a timer that fires once.
  ASSERT_EQ(InstallEventLoopTimer(GetCurrentEventLoop(), 10.0, 0, countFire, &once, &onceTimer),
            noErr);
  // A negative delay is accepted and counts as due at once, but the callback still waits for a run
  // of the loop.
  ASSERT_EQ(InstallEventLoopTimer(GetCurrentEventLoop(), -3.0, 0, countFire, &now, &nowTimer),
            noErr);
  EXPECT_EQ(now.count, 0);  // nothing fires before the loop runs
  EXPECT_EQ(RunCurrentEventLoop(0), eventLoopTimedOutErr);
  EXPECT_EQ(now.count, 1);
  EXPECT_EQ(once.count, 0);
  // 40 seconds pass: the timer fires at 10 and stays quiet at 20, 30 and 40.
  for (int i = 0; i < 4; ++i) tick(10.0);
  EXPECT_EQ(once.count, 1);
  EXPECT_EQ(now.count, 1);
  // A one-shot timer that has fired is still installed as far as its reference goes, so removing
  // it succeeds.
  EXPECT_EQ(RemoveEventLoopTimer(onceTimer), noErr);
  EXPECT_EQ(RemoveEventLoopTimer(nowTimer), noErr);
}

TEST(EventLoopTimers, BadArgumentsAreRefused) {
  Fires fires;
  EventLoopTimerRef timer = nullptr;
  EventLoopRef loop = GetCurrentEventLoop();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each case has one bad value: no loop, no callback, a delay or interval that is not a number,
  // an infinite delay, or a negative interval. A refused call leaves the timer reference
  // untouched, hence the null check after the loop.
  struct Case {
    EventLoopRef loop;
    double delay, interval;
    EventLoopTimerUPP proc;
  } cases[] = {
      {nullptr, 1, 1, countFire}, {loop, 1, 1, nullptr},     {loop, nan, 1, countFire},
      {loop, 1, nan, countFire},  {loop, inf, 1, countFire}, {loop, 1, -1, countFire},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InstallEventLoopTimer(c.loop, c.delay, c.interval, c.proc, &fires, &timer), paramErr);
  }
  EXPECT_EQ(timer, nullptr);
  EXPECT_EQ(RemoveEventLoopTimer(nullptr), paramErr);
  EXPECT_EQ(RunCurrentEventLoop(nan), paramErr);
  EXPECT_EQ(QuitEventLoop(nullptr), paramErr);
}

// Two flags order the threads. The worker installs its timers and sets installed; the main thread
// then adds one to the worker's loop, runs its own loop, and sets runWorker to let the worker run.
// Until then the worker's timers are due but must not fire.
TEST_F(ManualClock, EachThreadHasItsOwnLoopAndTimersFireOnlyOnTheirOwn) {
  const std::thread::id mainThread = std::this_thread::get_id();
  EventLoopRef mainLoop = GetCurrentEventLoop();
  EXPECT_EQ(GetCurrentEventLoop(), mainLoop);

  Fires onWorker;    // installed by the worker on its own loop
  Fires fromMain;    // installed by the main thread on the worker's loop
  Fires onMainLoop;  // installed by the worker on the main loop
  std::atomic<EventLoopRef> workerLoop{nullptr};
  std::atomic<bool> installed{false};
  std::atomic<bool> runWorker{false};
  std::atomic<bool> workerRan{false};
  std::thread::id workerThread;

  std::thread worker([&] {
    EventLoopRef loop = GetCurrentEventLoop();
    workerLoop = loop;
    EventLoopTimerRef a = nullptr;
    EventLoopTimerRef b = nullptr;
    EXPECT_EQ(InstallEventLoopTimer(loop, 0, 10.0, countFire, &onWorker, &a), noErr);
    EXPECT_EQ(InstallEventLoopTimer(mainLoop, 0, 0, countFire, &onMainLoop, &b), noErr);
    // Set after both installations, so the main thread's run is sure to find the timer that was
    // put on its loop.
    installed = true;
    while (!runWorker) std::this_thread::yield();
    EXPECT_EQ(RunCurrentEventLoop(0), eventLoopTimedOutErr);
    workerRan = true;
    RemoveEventLoopTimer(a);
    RemoveEventLoopTimer(b);
  });
  // Read before the join, because a joined thread object no longer has the id.
  workerThread = worker.get_id();
  while (!installed) std::this_thread::yield();
  EventLoopTimerRef c = nullptr;
  ASSERT_EQ(InstallEventLoopTimer(workerLoop, 0, 0, countFire, &fromMain, &c), noErr);
  EXPECT_NE(workerLoop.load(), mainLoop);

  // The main thread's run fires only the timer installed on the main loop.
  EXPECT_EQ(RunCurrentEventLoop(0), eventLoopTimedOutErr);
  EXPECT_EQ(onMainLoop.count, 1);
  EXPECT_EQ(onWorker.count, 0);
  EXPECT_EQ(fromMain.count, 0);

  runWorker = true;
  worker.join();
  EXPECT_TRUE(workerRan);
  EXPECT_EQ(onWorker.count, 1);
  EXPECT_EQ(fromMain.count, 1);
  EXPECT_EQ(onMainLoop.threads, std::vector<std::thread::id>{mainThread});
  EXPECT_EQ(onWorker.threads, std::vector<std::thread::id>{workerThread});
  EXPECT_EQ(fromMain.threads, std::vector<std::thread::id>{workerThread});
  // The worker thread has ended, yet the timer installed on its loop can still be removed through
  // its reference.
  EXPECT_EQ(RemoveEventLoopTimer(c), noErr);
}

// Posted work runs on the loop's thread, in the order posted, and only while the loop runs. The
// loop waits in real time for work from other threads even while timer time is manual.
TEST_F(ManualClock, WorkPostedFromOtherThreadsRunsOnTheLoopThreadInOrder) {
  constexpr int kPerThread = 2000;
  EventLoopRef loop = GetCurrentEventLoop();
  const std::thread::id mainThread = std::this_thread::get_id();
  std::vector<int> seen[2];
  // Atomic because it would be raised on a wrong thread; total and the lists are plain, as they
  // rely on all work running on the loop's thread.
  std::atomic<int> wrongThread{0};
  int total = 0;
  std::vector<std::thread> posters;
  for (int p = 0; p < 2; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerThread; ++i) {
        postToEventLoop(loop, [&, p, i] {
          if (std::this_thread::get_id() != mainThread) ++wrongThread;
          seen[p].push_back(i);
          ++total;
        });
        // Pauses at 0, 500, 1000 and 1500 spread the posting out, so that work also arrives while
        // the loop is already running.
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // Runs until all 4000 pieces are done, 2000 from each poster, or gives up after 30 seconds.
  EXPECT_TRUE(runCurrentEventLoopUntil([&] { return total == 2 * kPerThread; }, 30.0));
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(wrongThread, 0);
  // Order is checked for each poster by itself; how the two interleave is left open.
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), std::size_t{kPerThread});
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(list[i], i);
  }

  // Work posted by the loop's own thread waits for the next run.
  bool ran = false;
  postToEventLoop(loop, [&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(RunCurrentEventLoop(0), eventLoopTimedOutErr);
  EXPECT_TRUE(ran);
}

TEST(EventLoopRuns, RunUntilAnswersTheConditionAndTimesOutInRealTime) {
  // A condition that already holds is answered with true even when no time is allowed.
  EXPECT_TRUE(runCurrentEventLoopUntil([] { return true; }, 0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runCurrentEventLoopUntil([] { return false; }, 0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// Called on the thread that runs the loop, so the current loop is the one to end.
void quitFromTimer(EventLoopTimerRef, void*) { QuitEventLoop(GetCurrentEventLoop()); }

TEST(EventLoopRuns, QuitEndsTheRunFromATimerOrAnotherThread) {
  EventLoopTimerRef timer = nullptr;
  ASSERT_EQ(InstallEventLoopTimer(GetCurrentEventLoop(), 0.02, 0, quitFromTimer, nullptr, &timer),
            noErr);
  // The timer is due after 0.02 seconds, so the quit ends the run long before its 60 seconds are
  // over.
  EXPECT_EQ(RunCurrentEventLoop(60.0), eventLoopQuitErr);
  EXPECT_EQ(RemoveEventLoopTimer(timer), noErr);

  // A quit while the loop is not running does not end the next run.
  EXPECT_EQ(QuitEventLoop(GetCurrentEventLoop()), noErr);
  EXPECT_EQ(RunCurrentEventLoop(0.01), eventLoopTimedOutErr);

  EventLoopRef loop = GetCurrentEventLoop();
  std::atomic<bool> running{false};
  // Posted work sets the flag, so it turns true only once the run has begun. A quit sent earlier
  // would have no effect, as shown above, and the run would last its full 60 seconds.
  postToEventLoop(loop, [&] { running = true; });
  std::thread quitter([&] {
    while (!running) std::this_thread::yield();
    QuitEventLoop(loop);
  });
  EXPECT_EQ(RunCurrentEventLoop(60.0), eventLoopQuitErr);
  quitter.join();
}

// Removes the timer from inside its own callback, using the reference the loop passes in.
void removeSelf(EventLoopTimerRef timer, void* data) {
  ++*static_cast<int*>(data);
  EXPECT_EQ(RemoveEventLoopTimer(timer), noErr);
}

TEST_F(ManualClock, ATimerMayRemoveItselfWhileItFires) {
  int fired = 0;
  // The caller may pass null when it does not want the reference back.
  ASSERT_EQ(InstallEventLoopTimer(GetCurrentEventLoop(), 1.0, 1.0, removeSelf, &fired, nullptr),
            noErr);
  tick(1.0);
  tick(1.0);
  tick(1.0);
  EXPECT_EQ(fired, 1);
}

TEST(EventLoopThreads, WorkPostedToTheLoopOfAnEndedThreadIsDroppedNotRun) {
  EventLoopRef loop = nullptr;
  std::thread([&] { loop = GetCurrentEventLoop(); }).join();
  // The posted lambda holds a copy of this pointer, so a count of 1 afterwards proves that the
  // work was destroyed and not merely left waiting.
  auto token = std::make_shared<int>(0);
  bool ran = false;
  postToEventLoop(loop, [&ran, token] { ran = true; });
  EXPECT_EQ(token.use_count(), 1);  // the work and what it held are gone
  EXPECT_FALSE(ran);
}

// ---- Exceptions escaping work ------------------------------------------------------------------

std::mutex gHandledMutex;
// Global because the uncaught exception handler is a plain function with no data pointer.
std::vector<std::string> gHandled;

void recordException(id exception) {
  std::lock_guard<std::mutex> lock(gHandledMutex);
  gHandled.push_back(zqv::rt::toUTF8(zqv::rt::send<id>(exception, zqv::rt::sel("name"))) + ": " +
                     zqv::rt::toUTF8(zqv::rt::send<id>(exception, zqv::rt::sel("reason"))));
}

void raiseFromTimer(EventLoopTimerRef, void*) {
  zqv::rt::raiseException("NSGenericException", "from a timer");
}

// The handler is set for the whole process, so the previous one is kept and put back after each
// test. The record is cleared first, as it would otherwise carry over from an earlier test.
class UncaughtHandler : public ManualClock {
 protected:
  void SetUp() override {
    ManualClock::SetUp();
    previous_ = NSGetUncaughtExceptionHandler();
    NSSetUncaughtExceptionHandler(recordException);
    std::lock_guard<std::mutex> lock(gHandledMutex);
    gHandled.clear();
  }
  void TearDown() override {
    NSSetUncaughtExceptionHandler(previous_);
    ManualClock::TearDown();
  }
  zqv::rt::NSUncaughtExceptionHandler* previous_ = nullptr;
};

TEST_F(UncaughtHandler, AnNSExceptionEscapingATimerOrPostedWorkReachesTheHandler) {
  EventLoopTimerRef timer = nullptr;
  ASSERT_EQ(
      InstallEventLoopTimer(GetCurrentEventLoop(), 10.0, 10.0, raiseFromTimer, nullptr, &timer),
      noErr);
  bool after = false;
  // Raises in the first piece of work; the second one, posted behind it, shows that the queue goes
  // on.
  postToEventLoop(GetCurrentEventLoop(),
                  [] { zqv::rt::raiseException("NSRangeException", "from posted work"); });
  postToEventLoop(GetCurrentEventLoop(), [&] { after = true; });
  tick(10.0);
  // The repeating timer stays installed although its callback raised, so it fires again here and
  // gives the third entry. In the first tick the posted work came before the timer.
  tick(10.0);
  EXPECT_TRUE(after);  // the loop goes on after the handler returns
  EXPECT_EQ(RemoveEventLoopTimer(timer), noErr);
  std::lock_guard<std::mutex> lock(gHandledMutex);
  EXPECT_EQ(gHandled, (std::vector<std::string>{"NSRangeException: from posted work",
                                                "NSGenericException: from a timer",
                                                "NSGenericException: from a timer"}));
}

// The threadsafe style runs the test program anew for each death check instead of carrying on in a
// forked copy, which matters when other threads may exist.
class EventLoopDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The handler is cleared inside the statement, so this happens in the child process that is meant
// to die. The text is matched against its error output.
TEST_F(EventLoopDeath, AnNSExceptionWithNoHandlerEndsTheProcessWithOneLine) {
  EXPECT_DEATH(
      {
        NSSetUncaughtExceptionHandler(nullptr);
        postToEventLoop(GetCurrentEventLoop(),
                        [] { zqv::rt::raiseException("NSGenericException", "nobody caught me"); });
        RunCurrentEventLoop(0);
      },
      "uncaught NSException NSGenericException: nobody caught me");
}

// Covers a C++ exception, whose own message must appear in the output, and a raised object that is
// a string rather than an NSException.
TEST_F(EventLoopDeath, AnyOtherExceptionEscapingWorkEndsTheProcess) {
  EXPECT_DEATH(
      {
        postToEventLoop(GetCurrentEventLoop(),
                        [] { throw std::runtime_error("not a platform one"); });
        RunCurrentEventLoop(0);
      },
      "not a platform one");
  // A string has no exception name or reason to print, so a general message is expected.
  EXPECT_DEATH(
      {
        postToEventLoop(GetCurrentEventLoop(),
                        [] { zqv::rt::raise(zqv::rt::stringWithUTF8("a string")); });
        RunCurrentEventLoop(0);
      },
      "uncaught platform exception");
}

}  // namespace

// Sends, retains and releases from several threads at once, as the engine and audio threads do.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zqv/foundation.h"
#include "zqv/objc.h"

namespace {

using namespace zqv::rt;

// Puts reference counts, method lookup, the class registry and the selector table under load from
// several threads. Each test starts its workers, joins them and only then checks the totals.
// Results come back through atomics or through slots that a single thread writes. This counter
// spans the whole process, so a test compares it with a value read beforehand.
std::atomic<int> gDeallocs{0};

Class sharedClass() {
  // The static is initialized once even with several callers, which matters because a class name
  // can be registered only once.
  static Class c = [] {
    Class k = allocateClassPair(lookUpClass("NSObject"), "TestShared");
    auto dealloc = +[](id self, SEL) {
      gDeallocs.fetch_add(1);
      sendSuper<void>(lookUpClass("TestShared"), self, sel("dealloc"));
    };
    addMethod(k, sel("dealloc"), reinterpret_cast<IMP>(dealloc), "v@:");
    registerClassPair(k);
    return k;
  }();
  return c;
}

TEST(Concurrency, RetainReleaseFromManyThreadsDeallocsOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  id object = newObject(sharedClass());
  int before = gDeallocs.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    retain(object);  // each thread owns one count and gives it back at the end
    threads.emplace_back([object] {
      for (int i = 0; i < kRounds; ++i) {
        retain(object);
        release(object);
      }
      release(object);
    });
  }
  for (auto& t : threads) t.join();
  // The count was 1 from newObject plus 8 from the loop, and the 8 final releases take those back.
  // The inner pairs cancel out, so a single lost update would show here.
  EXPECT_EQ(retainCount(object), 1u);
  EXPECT_EQ(gDeallocs.load(), before);
  release(object);
  EXPECT_EQ(gDeallocs.load(), before + 1);
}

// Lookups fill caches concurrently with a thread that adds and replaces methods.
TEST(Concurrency, LookupsWhileMethodsChange) {
  Class cls = allocateClassPair(lookUpClass("NSObject"), "TestChanging");
  auto one = +[](id, SEL) -> int { return 1; };
  auto two = +[](id, SEL) -> int { return 2; };
  addMethod(cls, sel("number"), reinterpret_cast<IMP>(one), "i@:");
  registerClassPair(cls);
  id object = newObject(cls);
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        int n = send<int>(object, sel("number"));
        // While the method is being swapped either answer is right, so only a value that neither
        // implementation returns counts as bad.
        if (n != 1 && n != 2) bad.fetch_add(1);
        if (send<BOOL>(object, sel("respondsToSelector:"), sel("number")) != YES) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Round 0 installs two, round 1 installs one, and so on. The extra names make the class's set
    // of methods grow while the readers search it.
    replaceMethod(cls, sel("number"), reinterpret_cast<IMP>(i % 2 ? one : two), "i@:");
    std::string name = "extra" + std::to_string(i);
    addMethod(cls, sel(name.c_str()), reinterpret_cast<IMP>(one), "i@:");
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  release(object);
}

TEST(Concurrency, FirstUseFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // This is a first use only if nothing earlier in the process touched the runtime; otherwise
      // it checks plain concurrent lookups.
      if (lookUpClass("NSString") != nil && lookUpClass("NSObject") != nil) found.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 8);
}

}  // namespace

namespace {

// Threads interning overlapping sets of new names (enough to grow the table) agree on every
// selector.
TEST(Concurrency, SelectorsInternedFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kNames = 3000;
  // Sized before the threads start, so each thread writes its own row and no vector reallocates
  // under them.
  std::vector<std::vector<SEL>> seen(kThreads, std::vector<SEL>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kNames; ++i) {
        // Thread 5 starts at name 2500, reaches 2999 in round 499 and goes on at 0. Every thread
        // covers all 3000 names, but from a different start.
        int n = (i + t * 500) % kNames;
        std::string name = "concurrent:name" + std::to_string(n) + ":";
        seen[t][n] = sel(name.c_str());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int n = 0; n < kNames; ++n) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][n], seen[0][n]) << n;
    std::string name = "concurrent:name" + std::to_string(n) + ":";
    ASSERT_STREQ(selName(seen[0][n]), name.c_str());
  }
}

}  // namespace

// Autorelease pools: nesting, and the rotation in which an older pool is released while a newer
// one stays in place and current.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zqv/foundation.h"
#include "zqv/objc.h"
#include "zqv/testing/platform_testing.h"

namespace {

using namespace zqv::rt;

// Counts deallocations of its instances.
struct Tracked {
  static inline int deallocs = 0;
  static Class cls() {
    static Class c = [] {
      Class k = allocateClassPair(lookUpClass("NSObject"), "TestTracked");
      addMethod(k, sel("dealloc"), reinterpret_cast<IMP>(&dealloc), "v@:");
      registerClassPair(k);
      return k;
    }();
    return c;
  }
  static void dealloc(id self, SEL) {
    ++deallocs;
    sendSuper<void>(cls(), self, sel("dealloc"));
  }
  static id make() { return newObject(cls()); }
};

id newPool() { return newObject(lookUpClass("NSAutoreleasePool")); }

TEST(Pool, DrainReleasesOncePerAutorelease) {
  id pool = newPool();
  id a = Tracked::make();
  retain(a);
  autorelease(a);
  autorelease(a);  // twice: two releases at the drain
  int before = Tracked::deallocs;
  EXPECT_EQ(retainCount(a), 2u);
  release(pool);
  EXPECT_EQ(Tracked::deallocs, before + 1);
}

// The same object autoreleased many times in a row, alone or between others and across the
// pool's page-sized chunks, is released exactly as many times at the drain.
TEST(Pool, RepeatedAutoreleasesAreEachReleasedOnce) {
  id a = Tracked::make();
  id b = Tracked::make();
  id c = Tracked::make();
  const std::vector<std::pair<id, int>> runs = {{a, 3}, {b, 1}, {a, 2},   {c, 1000},
                                                {b, 5}, {c, 1}, {a, 700}, {a, 1}};
  id pool = newPool();
  for (const auto& [object, times] : runs) {
    for (int i = 0; i < times; ++i) autorelease(retain(object));
  }
  EXPECT_EQ(retainCount(a), 707u);
  EXPECT_EQ(retainCount(c), 1002u);
  release(pool);
  EXPECT_EQ(retainCount(a), 1u);
  EXPECT_EQ(retainCount(b), 1u);
  EXPECT_EQ(retainCount(c), 1u);
  const int before = Tracked::deallocs;
  for (id object : {a, b, c}) release(object);
  EXPECT_EQ(Tracked::deallocs, before + 3);
}

TEST(Pool, NestedPoolsDrainInnermostFirst) {
  id outer = newPool();
  id kept = autorelease(Tracked::make());
  id inner = newPool();
  autorelease(Tracked::make());
  int before = Tracked::deallocs;
  release(inner);
  EXPECT_EQ(Tracked::deallocs, before + 1);
  EXPECT_EQ(retainCount(kept), 1u);
  autorelease(Tracked::make());  // goes to the outer pool again
  release(outer);
  EXPECT_EQ(Tracked::deallocs, before + 3);
}

// The rotation: current = new pool; later previous.release (older), while current (newer) keeps
// receiving objects. Releasing the older pool drains only what it holds.
TEST(Pool, ReleasingOlderPoolLeavesNewerCurrent) {
  int start = Tracked::deallocs;
  id first = newPool();
  id inFirst = autorelease(Tracked::make());
  id second = newPool();  // the replacement: first is now the previous pool
  id inSecond = autorelease(Tracked::make());
  id third = nil;

  release(first);  // the older pool goes; the newer stays and stays current
  EXPECT_EQ(Tracked::deallocs, start + 1);
  (void)inFirst;
  EXPECT_EQ(retainCount(inSecond), 1u);
  id later = autorelease(Tracked::make());  // lands in second, the current pool
  third = newPool();
  release(second);
  EXPECT_EQ(Tracked::deallocs, start + 3);
  (void)later;
  id inThird = autorelease(Tracked::make());
  (void)inThird;
  release(third);
  EXPECT_EQ(Tracked::deallocs, start + 4);
}

// Objects that note their number when they go, to check the order of a drain.
struct Numbered {
  static inline std::vector<int> gone;
  static Class cls() {
    static Class c = [] {
      Class k = allocateClassPair(lookUpClass("NSObject"), "TestNumbered");
      addIvar(k, "number", sizeof(int), alignof(int), "i");
      addMethod(k, sel("dealloc"), reinterpret_cast<IMP>(&dealloc), "v@:");
      registerClassPair(k);
      return k;
    }();
    return c;
  }
  static void dealloc(id self, SEL) {
    gone.push_back(ivar<int>(self, ivarOffset(cls(), "number")));
    sendSuper<void>(cls(), self, sel("dealloc"));
  }
  static void autoreleaseRange(int from, int to) {
    for (int i = from; i < to; ++i) {
      id object = newObject(cls());
      ivar<int>(object, ivarOffset(cls(), "number")) = i;
      autorelease(object);
    }
  }
};

// Pools of thousands of entries (several pages of them) release each entry once, in the order
// they came, and the rotation still drains only the older pool.
TEST(Pool, LargePoolsReleaseEveryEntryOnceInOrder) {
  constexpr int kPerPool = 3000;
  Numbered::gone.clear();
  id older = newPool();
  Numbered::autoreleaseRange(0, kPerPool);
  id newer = newPool();
  Numbered::autoreleaseRange(kPerPool, kPerPool + 10);
  release(older);
  ASSERT_EQ(Numbered::gone.size(), static_cast<std::size_t>(kPerPool));
  for (int i = 0; i < kPerPool; ++i) ASSERT_EQ(Numbered::gone[i], i);
  Numbered::autoreleaseRange(kPerPool + 10, 2 * kPerPool);  // into the newer pool, still current
  release(newer);
  ASSERT_EQ(Numbered::gone.size(), static_cast<std::size_t>(2 * kPerPool));
  for (int i = kPerPool; i < 2 * kPerPool; ++i) ASSERT_EQ(Numbered::gone[i], i);
}

TEST(Pool, DeallocAutoreleasingIntoTheDrainingPoolIsDrainedToo) {
  // An object whose dealloc autoreleases another object while its pool drains.
  static Class chain = [] {
    Class k = allocateClassPair(lookUpClass("NSObject"), "TestChainRelease");
    auto dealloc = +[](id self, SEL) {
      autorelease(Tracked::make());
      sendSuper<void>(chain, self, sel("dealloc"));
    };
    addMethod(k, sel("dealloc"), reinterpret_cast<IMP>(dealloc), "v@:");
    registerClassPair(k);
    return k;
  }();
  id pool = newPool();
  autorelease(newObject(chain));
  int before = Tracked::deallocs;
  release(pool);
  EXPECT_EQ(Tracked::deallocs, before + 1);
}

TEST(Pool, PoolsArePerThread) {
  id pool = newPool();
  int before = Tracked::deallocs;
  std::thread worker([] {
    id own = newPool();
    autorelease(Tracked::make());
    release(own);
  });
  worker.join();
  EXPECT_EQ(Tracked::deallocs, before + 1);
  release(pool);
}

TEST(Pool, AutoreleaseWithoutPoolLogsAndLeaks) {
  std::thread worker([] {
    zqv::platform::testing::startConsoleCapture();
    id object = Tracked::make();
    EXPECT_EQ(autorelease(object), object);
    auto lines = zqv::platform::testing::stopConsoleCapture();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("autoreleased with no pool in place"), std::string::npos);
    EXPECT_NE(lines[0].find("TestTracked"), std::string::npos);
    EXPECT_EQ(retainCount(object), 1u);
  });
  worker.join();
}

}  // namespace

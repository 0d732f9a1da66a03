// Gestalt: one table for the whole process, shared by every thread.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zqv/carbon.h"

namespace {

TEST(Gestalt, AnUndefinedSelectorLeavesTheResponseAlone) {
  // An arbitrary starting value, so that any write by the failing call would show.
  SInt32 response = 1234;
  EXPECT_EQ(Gestalt(FourCharCode('Z', 'Q', 't', 'u'), &response), gestaltUndefSelectorErr);
  EXPECT_EQ(response, 1234);
  // Pins the error's 16-bit pattern: 0xEA51 is 59985, and less 65536 that gives -5551.
  EXPECT_EQ(static_cast<std::uint16_t>(gestaltUndefSelectorErr), 0xEA51);
}

TEST(Gestalt, ADefinedSelectorAnswersItsLatestValue) {
  const OSType selector = FourCharCode('Z', 'Q', 't', 'd');
  // 0 and -1 must come back as ordinary values, not be taken for a missing entry. The smallest
  // value is written as a subtraction because 2147483648 does not fit in an int.
  for (SInt32 value : {1, 0, -1, 2147483647, -2147483647 - 1}) {
    ASSERT_EQ(SetGestaltValue(selector, value), noErr);
    SInt32 response = 99;
    EXPECT_EQ(Gestalt(selector, &response), noErr);
    EXPECT_EQ(response, value);
  }
}

TEST(Gestalt, ValuesAreSharedAcrossThreads) {
  const OSType shared = FourCharCode('Z', 'Q', 't', 's');
  std::thread([&] { SetGestaltValue(shared, 7); }).join();
  SInt32 response = 0;
  EXPECT_EQ(Gestalt(shared, &response), noErr);
  EXPECT_EQ(response, 7);

  // Many threads defining and reading selectors at once: each sees its own latest value.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Each thread has a selector of its own, ending in a to h, so no other thread can change the
      // value between its write and its read. The table behind them is shared all the same.
      const OSType selector = FourCharCode('Z', 'Q', 'p', static_cast<char>('a' + t));
      for (SInt32 i = 0; i < 2000; ++i) {
        SetGestaltValue(selector, i);
        SInt32 value = -1;
        ASSERT_EQ(Gestalt(selector, &value), noErr);
        ASSERT_EQ(value, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    SInt32 value = -1;
    EXPECT_EQ(Gestalt(FourCharCode('Z', 'Q', 'p', static_cast<char>('a' + t)), &value), noErr);
    // 1999 is the last value that each loop of 2000 stores; it outlives the thread that set it.
    EXPECT_EQ(value, 1999);
  }
}

}  // namespace

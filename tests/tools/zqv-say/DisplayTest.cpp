// zqv-say's progress bar.
#include <gtest/gtest.h>

#include "Display.h"

namespace zqvsay {

// The progress bar's line is as wide at the start as at the end, whatever its counts and times.
TEST(ProgressBar, KeepsItsWidthAsCountsAndTimesGrow) {
  using Clock = ProgressBar::Clock;
  const Clock::time_point start = Clock::now();
  ProgressBar bar(stderr, false, 1234, start, Clock::duration::zero());
  const std::size_t width = bar.line(start).size();
  for (int word = 0; word < 1234; ++word) {
    bar.wordSpoken();
    if (word % 97 == 0) {
      EXPECT_EQ(bar.line(start + std::chrono::seconds(word)).size(), width) << word;
    }
  }
  EXPECT_EQ(bar.line(start + std::chrono::minutes(59)).size(), width);
  EXPECT_NE(bar.line(start).find("[####################] 1234/1234 words"), std::string::npos)
      << bar.line(start);
}

}  // namespace zqvsay

// The limits the engine is given.
#include <gtest/gtest.h>

#include <limits>

#include "engine/core/SpeechCore.h"

namespace zqv::engine {
namespace {

// Feeds ordinary, out-of-range, infinite and NaN values to the conversions: rates stay within 80
// to 2000, and volumes scale from 0..1 to 0..100.
TEST(EngineLimits, RateAndVolumeAreClampedToWhatTheEngineDoes) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(engineRate(175), 175);
  EXPECT_EQ(engineRate(10), 80);
  EXPECT_EQ(engineRate(-5), 80);
  EXPECT_EQ(engineRate(450), 450);
  EXPECT_EQ(engineRate(1000), 1000);
  EXPECT_EQ(engineRate(2000), 2000);
  EXPECT_EQ(engineRate(2500), 2000);
  EXPECT_EQ(engineRate(inf), 2000);
  EXPECT_EQ(engineRate(-inf), 80);
  // NaN fails every ordered comparison, so limits alone need not catch it; it gives 175, inside
  // the range, not a limit.
  EXPECT_EQ(engineRate(nan), 175);
  EXPECT_EQ(engineVolume(1.0f), 100);
  EXPECT_EQ(engineVolume(0.5f), 50);
  EXPECT_EQ(engineVolume(-1.0f), 0);
  EXPECT_EQ(engineVolume(7.0f), 100);
  EXPECT_EQ(engineVolume(nan), 100);
  EXPECT_EQ(boundaryFromInt(0), Boundary::kImmediate);
  EXPECT_EQ(boundaryFromInt(1), Boundary::kWord);
  EXPECT_EQ(boundaryFromInt(2), Boundary::kSentence);
  // Unlike rates, an unknown number does not go to the nearest value: 7 gives kImmediate, not
  // kSentence.
  EXPECT_EQ(boundaryFromInt(7), Boundary::kImmediate);
  EXPECT_EQ(boundaryFromInt(-1), Boundary::kImmediate);
}

}  // namespace
}  // namespace zqv::engine

// Phoneme opcodes and the limits the engine is given.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "engine/core/Phonemes.h"
#include "engine/core/SpeechCore.h"

namespace zqv::engine {
namespace {

// The walk ends at the first opcode with an empty mnemonic, so it relies on opcodes running from 0
// without a gap. A gap would end it early, and the size check below fails if 150 or fewer were
// seen.
TEST(Phonemes, OpcodesAreFixedDistinctAndRoundTrip) {
  EXPECT_EQ(phonemeOpcode("_"), 0);
  EXPECT_EQ(phonemeOpcode("_:"), 1);
  EXPECT_EQ(phonemeOpcode("p"), 7);
  EXPECT_EQ(phonemeOpcode("no such phoneme"), kUnknownPhoneme);
  EXPECT_EQ(phonemeOpcode(""), kUnknownPhoneme);
  std::set<std::uint16_t> seen;
  for (std::uint16_t op = 0; !phonemeMnemonic(op).empty(); ++op) {
    EXPECT_EQ(phonemeOpcode(phonemeMnemonic(op)), op) << phonemeMnemonic(op);
    EXPECT_TRUE(seen.insert(op).second);
  }
  EXPECT_GT(seen.size(), 150u);
  // The value for a failed lookup must not be a real opcode, or callers could not tell an unknown
  // mnemonic from a phoneme.
  EXPECT_FALSE(seen.count(kUnknownPhoneme));
}

TEST(EngineLimits, RateAndVolumeAreClampedToWhatTheEngineDoes) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(engineRate(175), 175);
  // Rates are held to 80 through 2000: 10 and -5 are raised to 80, 2500 is lowered to 2000, and
  // infinities land on the nearer limit.
  EXPECT_EQ(engineRate(10), 80);
  EXPECT_EQ(engineRate(-5), 80);
  EXPECT_EQ(engineRate(450), 450);
  EXPECT_EQ(engineRate(1000), 1000);
  EXPECT_EQ(engineRate(2000), 2000);
  EXPECT_EQ(engineRate(2500), 2000);
  EXPECT_EQ(engineRate(inf), 2000);
  EXPECT_EQ(engineRate(-inf), 80);
  // NaN compares false with both limits, so it needs a result of its own: 175 for the rate and,
  // below, full volume.
  EXPECT_EQ(engineRate(nan), 175);
  EXPECT_EQ(engineVolume(1.0f), 100);
  EXPECT_EQ(engineVolume(0.5f), 50);
  EXPECT_EQ(engineVolume(-1.0f), 0);
  EXPECT_EQ(engineVolume(7.0f), 100);
  EXPECT_EQ(engineVolume(nan), 100);
  EXPECT_EQ(boundaryFromInt(0), Boundary::kImmediate);
  EXPECT_EQ(boundaryFromInt(1), Boundary::kWord);
  EXPECT_EQ(boundaryFromInt(2), Boundary::kSentence);
  // Integers outside 0 to 2 give the immediate boundary.
  EXPECT_EQ(boundaryFromInt(7), Boundary::kImmediate);
  EXPECT_EQ(boundaryFromInt(-1), Boundary::kImmediate);
}

}  // namespace
}  // namespace zqv::engine

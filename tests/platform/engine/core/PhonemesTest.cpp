// Phoneme opcodes.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "engine/core/Phonemes.h"

namespace zqv::engine {
namespace {

TEST(Phonemes, OpcodesAreFixedDistinctAndRoundTrip) {
  EXPECT_EQ(phonemeOpcode("_"), 0);
  EXPECT_EQ(phonemeOpcode("_:"), 1);
  EXPECT_EQ(phonemeOpcode("p"), 7);
  EXPECT_EQ(phonemeOpcode("no such phoneme"), kUnknownPhoneme);
  EXPECT_EQ(phonemeOpcode(""), kUnknownPhoneme);
  std::set<std::uint16_t> seen;
  // The walk stops at the first opcode without a mnemonic, so a gap in the numbering would leave
  // later opcodes unchecked; the size check below fails if it stops too early.
  for (std::uint16_t op = 0; !phonemeMnemonic(op).empty(); ++op) {
    EXPECT_EQ(phonemeOpcode(phonemeMnemonic(op)), op) << phonemeMnemonic(op);
    EXPECT_TRUE(seen.insert(op).second);
  }
  EXPECT_GT(seen.size(), 150u);
  // Were this value also a real opcode, a failed lookup would look like a phoneme.
  EXPECT_FALSE(seen.count(kUnknownPhoneme));
}

}  // namespace
}  // namespace zqv::engine

// Speech aloud: where a stop or pause at a word or sentence boundary takes effect, given the
// events waiting to be heard and how far playback is.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "engine/core/Playback.h"

namespace zqv::engine {
namespace {

// The three properties of a waiting event that the cases vary; the loop below copies them into a
// Timed and leaves its other fields at their defaults.
struct Waiting {
  SpeechEvent::Kind kind;
  std::uint64_t frame;
  int sentence;
};

struct BoundaryCase {
  const char* what;
  std::vector<Waiting> waiting;
  Boundary boundary;
  int heardSentence;
  std::uint64_t played;
  bool allHeard;
  bool reached;
  // Empty when no waiting word lies beyond the boundary, so there is no frame to name.
  std::optional<std::uint64_t> wordFrame;
};

TEST(PlaybackBoundary, IsTheFirstWordWaitingBeyondItOrTheEnd) {
  using K = SpeechEvent::Kind;
  // A phoneme at 80 precedes the first word, so a word boundary must answer 100, not 80. With
  // sentence 0 being heard, a sentence boundary passes 100, 200 and the sync at 250 and answers
  // 300.
  const std::vector<Waiting> twoSentences = {{K::kPhoneme, 80, 0}, {K::kWord, 100, 0},
                                             {K::kWord, 200, 0},   {K::kSync, 250, 0},
                                             {K::kWord, 300, 1},   {K::kWord, 400, 1}};
  // The phoneme carries sentence 0 while sentence 2 is heard. A search that looked for a different
  // sentence without checking the event kind would wrongly answer 150.
  const std::vector<Waiting> lastSentence = {{K::kWord, 100, 2}, {K::kPhoneme, 150, 0}};
  const BoundaryCase cases[] = {
      {"word, not yet heard", twoSentences, Boundary::kWord, 0, 99, false, false, 100},
      {"word, heard", twoSentences, Boundary::kWord, 0, 100, false, true, 100},
      {"sentence, skips the words of the one heard", twoSentences, Boundary::kSentence, 0, 250,
       false, false, 300},
      {"sentence, heard", twoSentences, Boundary::kSentence, 0, 300, false, true, 300},
      {"sentence, within the last one", lastSentence, Boundary::kSentence, 2, 120, false, false,
       std::nullopt},
      {"sentence, within the last one, all heard", lastSentence, Boundary::kSentence, 2, 500, true,
       true, std::nullopt},
      {"word, no word waiting",
       {{K::kPhoneme, 10, 0}},
       Boundary::kWord,
       0,
       20,
       false,
       false,
       std::nullopt},
      {"word, nothing waiting, all heard", {}, Boundary::kWord, 0, 20, true, true, std::nullopt},
  };
  for (const BoundaryCase& c : cases) {
    std::deque<Timed> timed;
    for (const Waiting& w : c.waiting) {
      Timed t;
      t.frame = w.frame;
      t.sentence = w.sentence;
      t.event.kind = w.kind;
      timed.push_back(t);
    }
    // With a word found, the boundary is reached once played equals its frame: 99 is too early for
    // 100, and 100 is enough. Without one, reached follows allHeard.
    const BoundaryPoint point =
        boundaryPoint(timed, c.boundary, c.heardSentence, c.played, c.allHeard);
    EXPECT_EQ(point.reached, c.reached) << c.what;
    EXPECT_EQ(point.wordFrame, c.wordFrame) << c.what;
  }
}

}  // namespace
}  // namespace zqv::engine

// What zqv-say shows while it speaks: the text with the word being spoken highlighted (-i), and
// a progress bar on standard error.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "Text.h"

namespace zqvsay {

// Prints a text as it is spoken. On a terminal the word being spoken is shown in reverse
// video; elsewhere the text is written plainly, up to the end of each word as it is spoken.
class WordHighlighter {
 public:
  WordHighlighter(std::FILE* out, const Utf16Positions& text, bool terminal);
  // The word at the UTF-16 range is being spoken. Words that go backwards are ignored.
  void word(std::size_t position, std::size_t length);
  // Writes the rest of the text, ends the line and leaves no highlight behind.
  void finish();

 private:
  void write(std::size_t from, std::size_t to);
  void unhighlight();

  std::FILE* out_;
  const Utf16Positions& text_;
  bool terminal_;
  std::size_t printed_ = 0;  // bytes of the text written so far, the highlighted word included
  std::size_t highlightFrom_ = 0;
  bool highlighted_ = false;
};

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;
  // `showAfter`: the bar stays hidden until so much time has passed (zero shows it at once).
  ProgressBar(std::FILE* out, bool terminal, std::size_t totalWords, Clock::time_point start,
              Clock::duration showAfter);
  void wordSpoken();
  // Redraws the bar when it is due (at most ten times a second on a terminal, once a second
  // elsewhere).
  void update(Clock::time_point now);
  // Erases the bar from a terminal, or writes the last line elsewhere.
  void finish(Clock::time_point now);

 private:
  std::string line(Clock::time_point now) const;

  std::FILE* out_;
  bool terminal_;
  std::size_t totalWords_;
  std::size_t spoken_ = 0;
  Clock::time_point start_;
  Clock::duration showAfter_;
  Clock::time_point lastDrawn_{};
  bool drawn_ = false;
};

}  // namespace zqvsay

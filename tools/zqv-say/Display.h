// What zqv-say shows while it speaks: the text with the word being spoken highlighted (-i), and
// a progress bar on standard error.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "Text.h"

namespace zqvsay {

// Prints a text as it is spoken. With `escapes` (a terminal, unless colour is turned off) the
// word being spoken is shown in reverse video; otherwise the text is written plainly, up to the
// end of each word as it is spoken.
//
// On a terminal the text is wrapped at word boundaries by the highlighter itself, so that it
// always knows the line and column of every word: a highlight is undone by moving the cursor
// back relatively (which stays right when the terminal scrolls), never by saving and restoring
// its position. A status line (the progress bar) can be kept on the line below the text.
class WordHighlighter {
 public:
  WordHighlighter(std::FILE* out, const Utf16Positions& text, bool escapes);
  // The word at the UTF-16 range is being spoken. Words that go backwards are ignored.
  void word(std::size_t position, std::size_t length);
  // Shows `line` on the line below the text (only with escapes); empty removes it.
  void status(const std::string& line);
  // Writes the rest of the text, ends the line and leaves no highlight or status behind.
  void finish();

 private:
  void write(std::size_t from, std::size_t to);
  void newline();
  void wrap();  // a line break of the highlighter's own
  void unhighlight();
  void drawStatus();

  std::FILE* out_;
  const Utf16Positions& text_;
  bool escapes_;
  int columns_ = 80;
  std::size_t printed_ = 0;  // bytes of the text written so far, the highlighted word included
  int column_ = 0;           // of the cursor, from 0
  long line_ = 0;            // lines written so far
  bool wrapped_ = false;     // the last thing written was a line break of the highlighter's own
  bool highlightWrapped_ = false;
  bool highlighted_ = false;
  bool reverse_ = false;  // the highlight's reverse video is on
  std::size_t highlightFrom_ = 0;
  int highlightColumn_ = 0;
  long highlightLine_ = 0;
  std::string status_;
};

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;
  // `showAfter`: the bar stays hidden until so much time has passed (zero shows it at once).
  // With `highlighter`, the bar is drawn as its status line instead of on `out`.
  ProgressBar(std::FILE* out, bool terminal, std::size_t totalWords, Clock::time_point start,
              Clock::duration showAfter, WordHighlighter* highlighter = nullptr);
  void wordSpoken();
  // Redraws the bar when it is due (at most ten times a second), on a terminal only.
  void update(Clock::time_point now);
  // Erases the bar from a terminal, or writes its one final line elsewhere.
  void finish(Clock::time_point now);
  // The bar's line: always as wide for one text, whatever the counts and times.
  std::string line(Clock::time_point now) const;

 private:
  std::FILE* out_;
  bool terminal_;
  std::size_t totalWords_;
  std::size_t spoken_ = 0;
  Clock::time_point start_;
  Clock::duration showAfter_;
  WordHighlighter* highlighter_;
  Clock::time_point lastDrawn_{};
  bool drawn_ = false;
};

// The width of the terminal that `out` is, or 80.
int terminalColumns(std::FILE* out);

}  // namespace zqvsay

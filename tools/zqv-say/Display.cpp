#include "Display.h"

#include <sys/ioctl.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zqvsay {

namespace {

constexpr const char* kReverse = "\033[7m";
constexpr const char* kNormal = "\033[27m";
constexpr const char* kClearToEnd = "\033[K";
constexpr int kBarWidth = 20;

std::string clockText(double seconds) {
  if (seconds < 0) seconds = 0;
  const auto whole = static_cast<long>(seconds + 0.5);
  char buffer[32];
  if (whole >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%2ld:%02ld", whole / 60, whole % 60);
  }
  return buffer;
}

// The longest start of `line` that takes at most `columns` terminal columns.
std::string clipped(const std::string& line, int columns) {
  std::int32_t i = 0, end = 0;
  std::size_t width = 0;
  const auto size = static_cast<std::int32_t>(line.size());
  while (i < size) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(line.data()), i, size, c);
    width += displayWidth(line.substr(static_cast<std::size_t>(start), i - start));
    if (width > static_cast<std::size_t>(columns)) break;
    end = i;
  }
  return line.substr(0, static_cast<std::size_t>(end));
}

}  // namespace

int terminalColumns(std::FILE* out) {
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

WordHighlighter::WordHighlighter(std::FILE* out, const Utf16Positions& text, bool escapes)
    : out_(out), text_(text), escapes_(escapes) {
  if (escapes_) columns_ = std::max(2, terminalColumns(out));
}

void WordHighlighter::newline() {
  std::fputc('\n', out_);
  // The line may hold the status line drawn below the text. Terminals erase with the present
  // attributes, so inside the highlight (a word longer than a line) the erase is done plainly.
  if (!status_.empty()) {
    if (reverse_) std::fputs(kNormal, out_);
    std::fputs(kClearToEnd, out_);
    if (reverse_) std::fputs(kReverse, out_);
  }
  column_ = 0;
  ++line_;
}

void WordHighlighter::wrap() {
  newline();
  wrapped_ = true;
}

void WordHighlighter::write(std::size_t from, std::size_t to) {
  const std::string& text = text_.text();
  if (!escapes_) {
    if (to > from) std::fwrite(text.data() + from, 1, to - from, out_);
    return;
  }
  // Character by character, wrapping before a word that does not fit on the line.
  std::size_t i = from;
  while (i < to) {
    const char c = text[i];
    if (c == '\n') {
      newline();
      wrapped_ = false;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t') {
      // A space at the end of a full line, or where the text was wrapped, is the line break
      // itself.
      if (column_ >= columns_) {
        wrap();
      } else if (!wrapped_) {
        std::fputc(' ', out_);
        ++column_;
      }
      ++i;
      continue;
    }
    if (c == '\r') {
      ++i;
      continue;
    }
    // A word: up to the next space or line end.
    std::size_t end = i;
    while (end < to && text[end] != ' ' && text[end] != '\n' && text[end] != '\t' &&
           text[end] != '\r') {
      ++end;
    }
    const int width = static_cast<int>(displayWidth(std::string_view(text).substr(i, end - i)));
    if (column_ > 0 && column_ + width > columns_) wrap();
    wrapped_ = false;
    // Characters of a word longer than the line are wrapped one by one.
    auto at = static_cast<std::int32_t>(i);
    while (at < static_cast<std::int32_t>(end)) {
      const std::int32_t start = at;
      UChar32 ch;
      U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at,
              static_cast<std::int32_t>(end), ch);
      const std::string_view piece = std::string_view(text).substr(start, at - start);
      const int w = static_cast<int>(displayWidth(piece));
      if (ch < 0x20 && ch >= 0) continue;  // other control characters are not shown
      if (column_ + w > columns_) wrap();
      wrapped_ = false;
      std::fwrite(piece.data(), 1, piece.size(), out_);
      column_ += w;
    }
    i = end;
    // A word that fills the line is followed by the line break only when more is written:
    // never inside the highlight, whose erased line would take its reverse video.
  }
}

void WordHighlighter::unhighlight() {
  if (!highlighted_) return;
  // Back to where the word began, relatively, and the word written again plainly.
  if (line_ > highlightLine_) std::fprintf(out_, "\033[%ldA", line_ - highlightLine_);
  std::fprintf(out_, "\r");
  if (highlightColumn_ > 0) std::fprintf(out_, "\033[%dC", highlightColumn_);
  column_ = highlightColumn_;
  line_ = highlightLine_;
  wrapped_ = highlightWrapped_;
  write(highlightFrom_, printed_);
  highlighted_ = false;
}

void WordHighlighter::drawStatus() {
  if (!escapes_ || status_.empty()) return;
  // On the line below the text, then back to where the text goes on.
  std::fputs("\n\r", out_);
  std::fputs(clipped(status_, columns_ - 1).c_str(), out_);
  std::fputs(kClearToEnd, out_);
  std::fputs("\033[A\r", out_);
  if (column_ > 0) std::fprintf(out_, "\033[%dC", column_);
}

void WordHighlighter::status(const std::string& line) {
  status_ = line;
  drawStatus();
  std::fflush(out_);
}

void WordHighlighter::word(std::size_t position, std::size_t length) {
  const std::size_t from = text_.byteOffsetFloor(position);
  const std::size_t to = text_.byteOffsetCeil(position + length);
  if (from < printed_ || to <= from) return;
  unhighlight();
  write(printed_, from);
  if (escapes_) {
    // The word starts where it will stand once written: on the next line if it does not fit.
    const int width =
        static_cast<int>(displayWidth(std::string_view(text_.text()).substr(from, to - from)));
    if (column_ > 0 && column_ + width > columns_) wrap();
    highlightFrom_ = from;
    highlightWrapped_ = wrapped_;
    highlightColumn_ = column_;
    highlightLine_ = line_;
    std::fputs(kReverse, out_);
    reverse_ = true;
    write(from, to);
    reverse_ = false;
    std::fputs(kNormal, out_);
    highlighted_ = true;
  } else {
    write(from, to);
  }
  printed_ = to;
  drawStatus();
  std::fflush(out_);
}

void WordHighlighter::finish() {
  unhighlight();
  write(printed_, text_.text().size());
  printed_ = text_.text().size();
  const bool endsLine =
      escapes_ ? column_ == 0 && line_ > 0 : !text_.text().empty() && text_.text().back() == '\n';
  if (!endsLine) {
    std::fputc('\n', out_);
    column_ = 0;
  }
  if (escapes_ && !status_.empty()) std::fputs(kClearToEnd, out_);
  status_.clear();
  std::fflush(out_);
}

ProgressBar::ProgressBar(std::FILE* out, bool terminal, std::size_t totalWords,
                         Clock::time_point start, Clock::duration showAfter,
                         WordHighlighter* highlighter)
    : out_(out),
      terminal_(terminal),
      totalWords_(totalWords),
      start_(start),
      showAfter_(showAfter),
      highlighter_(highlighter) {}

void ProgressBar::wordSpoken() { ++spoken_; }

std::string ProgressBar::line(Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const std::size_t spoken = std::min(spoken_, totalWords_);
  const double fraction = totalWords_ ? static_cast<double>(spoken) / totalWords_ : 1.0;
  std::string remaining = "-:--";
  if (spoken > 0) remaining = clockText(elapsed / fraction - elapsed);
  const int digits = static_cast<int>(std::to_string(totalWords_).size());
  char counts[128];
  std::snprintf(counts, sizeof counts, " %*zu/%zu words %s elapsed %5s left", digits, spoken,
                totalWords_, clockText(elapsed).c_str(), remaining.c_str());
  const int filled = static_cast<int>(fraction * kBarWidth + 0.5);
  std::string bar = "[";
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '-');
  bar += "]";
  return bar + counts;
}

void ProgressBar::update(Clock::time_point now) {
  if (!terminal_ || now - start_ < showAfter_) return;
  if (drawn_ && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
  if (highlighter_) {
    highlighter_->status(line(now));
  } else {
    // Clipped to the terminal, so that it never wraps onto a second line.
    std::fprintf(out_, "\r%s%s", clipped(line(now), terminalColumns(out_) - 1).c_str(),
                 kClearToEnd);
    std::fflush(out_);
  }
  lastDrawn_ = now;
  drawn_ = true;
}

void ProgressBar::finish(Clock::time_point now) {
  if (terminal_) {
    if (!drawn_ || highlighter_) return;  // the highlighter removes its status line itself
    std::fputs("\r", out_);
    std::fputs(kClearToEnd, out_);
  } else {
    // Without a terminal, the one line that says how it ended.
    if (now - start_ < showAfter_) return;
    std::fprintf(out_, "%s\n", line(now).c_str());
  }
  std::fflush(out_);
}

}  // namespace zqvsay

#include "Display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zqvsay {

namespace {

constexpr const char* kSaveCursor = "\0337";
constexpr const char* kRestoreCursor = "\0338";
constexpr const char* kReverse = "\033[7m";
constexpr const char* kNormal = "\033[27m";

std::string clockText(double seconds) {
  if (seconds < 0) seconds = 0;
  const auto whole = static_cast<long>(seconds + 0.5);
  char buffer[32];
  if (whole >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", whole / 60, whole % 60);
  }
  return buffer;
}

int terminalColumns(std::FILE* out) {
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

WordHighlighter::WordHighlighter(std::FILE* out, const Utf16Positions& text, bool terminal)
    : out_(out), text_(text), terminal_(terminal) {}

void WordHighlighter::write(std::size_t from, std::size_t to) {
  if (to > from) std::fwrite(text_.text().data() + from, 1, to - from, out_);
}

void WordHighlighter::unhighlight() {
  if (!highlighted_) return;
  // The cursor goes back to where the word began, and the word is written again plainly.
  std::fputs(kRestoreCursor, out_);
  write(highlightFrom_, printed_);
  highlighted_ = false;
}

void WordHighlighter::word(std::size_t position, std::size_t length) {
  const std::size_t from = text_.byteOffsetFloor(position);
  const std::size_t to = text_.byteOffsetCeil(position + length);
  if (from < printed_ || to <= from) return;
  unhighlight();
  write(printed_, from);
  if (terminal_) {
    std::fputs(kSaveCursor, out_);
    std::fputs(kReverse, out_);
    write(from, to);
    std::fputs(kNormal, out_);
    highlightFrom_ = from;
    highlighted_ = true;
  } else {
    write(from, to);
  }
  printed_ = to;
  std::fflush(out_);
}

void WordHighlighter::finish() {
  unhighlight();
  write(printed_, text_.text().size());
  printed_ = text_.text().size();
  if (text_.text().empty() || text_.text().back() != '\n') std::fputc('\n', out_);
  std::fflush(out_);
}

ProgressBar::ProgressBar(std::FILE* out, bool terminal, std::size_t totalWords,
                         Clock::time_point start, Clock::duration showAfter)
    : out_(out),
      terminal_(terminal),
      totalWords_(totalWords),
      start_(start),
      showAfter_(showAfter) {}

void ProgressBar::wordSpoken() { ++spoken_; }

std::string ProgressBar::line(Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const std::size_t spoken = std::min(spoken_, totalWords_);
  const double fraction = totalWords_ ? static_cast<double>(spoken) / totalWords_ : 1.0;
  std::string remaining = "-:--";
  if (spoken > 0) remaining = clockText(elapsed / fraction - elapsed);
  char counts[96];
  std::snprintf(counts, sizeof counts, " %zu/%zu words  %s elapsed  %s left", spoken, totalWords_,
                clockText(elapsed).c_str(), remaining.c_str());
  const int columns = terminal_ ? terminalColumns(out_) : 80;
  const int barWidth = std::clamp(columns - static_cast<int>(std::strlen(counts)) - 3, 10, 40);
  const int filled = static_cast<int>(fraction * barWidth + 0.5);
  std::string bar = "[";
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(barWidth - filled), '-');
  bar += "]";
  return bar + counts;
}

void ProgressBar::update(Clock::time_point now) {
  if (now - start_ < showAfter_) return;
  const auto interval = terminal_ ? std::chrono::milliseconds(100) : std::chrono::seconds(1);
  if (drawn_ && now - lastDrawn_ < interval) return;
  if (terminal_) {
    std::fprintf(out_, "\r%s\033[K", line(now).c_str());
  } else {
    std::fprintf(out_, "%s\n", line(now).c_str());
  }
  std::fflush(out_);
  lastDrawn_ = now;
  drawn_ = true;
}

void ProgressBar::finish(Clock::time_point now) {
  if (!drawn_) return;
  if (terminal_) {
    std::fputs("\r\033[K", out_);
  } else {
    std::fprintf(out_, "%s\n", line(now).c_str());
  }
  std::fflush(out_);
}

}  // namespace zqvsay

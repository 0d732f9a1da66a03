#include "zqv/captions.h"

#include <fcntl.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/text/EngineInput.h"

namespace zqv::audio {
namespace {

// Rounds to whole milliseconds before splitting into fields, so 59.9996 becomes 00:01:00.000 and
// never shows 60 seconds. Negative times count as zero, and hours are not wrapped.
std::string timestamp(double seconds, char fraction) {
  long millis = std::lround(std::max(0.0, seconds) * 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld%c%03ld", millis / 3600000,
                millis / 60000 % 60, millis / 1000 % 60, fraction, millis % 1000);
  return text;
}

bool isSpace(UChar32 c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
}

// What a cue shows of a text: the text as it is written, or for a text with embedded commands
// or an SSML document, what is spoken of it (commands and tags are not shown, entities are shown
// as the characters they stand for).
class Shown {
 public:
  explicit Shown(const std::u16string& text)
      : text_(text), visible_(engine::text::visibleTextOf(text, visibleText_)) {}

  // What is shown of text[begin, end), in UTF-8: each run of white space (line breaks, commands
  // and tags too) one space, and none at the ends; for WebVTT, &, < and > escaped. `spaceBefore`
  // and `spaceAfter` tell whether such a run was left out at either end.
  std::string piece(std::uint32_t begin, std::uint32_t end, bool escape,
                    bool* spaceBefore = nullptr, bool* spaceAfter = nullptr) const {
    const std::u16string& units = visible_ ? visibleText_.units() : text_;
    std::size_t from = visible_ ? visibleText_.firstAt(begin) : begin;
    const std::size_t to =
        visible_ ? visibleText_.firstAt(end) : std::min<std::size_t>(end, units.size());
    std::string out;
    bool space = false;
    bool leading = false;
    for (std::int32_t i = static_cast<std::int32_t>(from), limit = static_cast<std::int32_t>(to);
         i < limit;) {
      const bool separator = visible_ && visibleText_.separator(std::size_t(i));
      UChar32 c;
      U16_NEXT(units.data(), i, limit, c);
      if (separator || isSpace(c)) {
        space = true;
        if (out.empty()) leading = true;
        continue;
      }
      if (space && !out.empty()) out += ' ';
      space = false;
      if (escape && c == '&') {
        out += "&amp;";
      } else if (escape && c == '<') {
        out += "&lt;";
      } else if (escape && c == '>') {
        out += "&gt;";
      } else {
        // A surrogate without its partner has no UTF-8 form: the file gets the replacement mark.
        if (U_IS_SURROGATE(c)) c = 0xFFFD;
        char bytes[U8_MAX_LENGTH];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, c);
        out.append(bytes, static_cast<std::size_t>(length));
      }
    }
    if (spaceBefore != nullptr) *spaceBefore = leading || (out.empty() && space);
    if (spaceAfter != nullptr) *spaceAfter = space && !out.empty();
    return out;
  }

 private:
  const std::u16string& text_;
  engine::text::VisibleText visibleText_;
  const bool visible_;
};

}  // namespace

std::optional<CaptionFormat> captionFormatForPath(const std::string& path) {
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory, as in "out.d/file", and gives no
  // extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (extension == "vtt") return CaptionFormat::kWebVtt;
  if (extension == "srt") return CaptionFormat::kSubRip;
  return std::nullopt;
}

std::string captionsText(CaptionFormat format, const std::u16string& text,
                         const std::vector<CaptionWord>& words, double audioSeconds) {
  const bool vtt = format == CaptionFormat::kWebVtt;
  const char fraction = vtt ? '.' : ',';
  std::string out = vtt ? "WEBVTT\n\n" : "";
  int cue = 0;
  const Shown shown(text);
  for (std::size_t first = 0; first < words.size();) {
    std::size_t last = first;
    while (last + 1 < words.size() && words[last + 1].sentence == words[first].sentence) ++last;
    const double start = words[first].seconds;
    double end = last + 1 < words.size() ? words[last + 1].seconds : audioSeconds;
    end = std::max(end, start + 0.001);
    std::string line =
        shown.piece(words[first].location, words[first].location + words[first].length, vtt);
    for (std::size_t w = first + 1; w <= last; ++w) {
      const CaptionWord& previous = words[w - 1];
      const std::uint32_t gapBegin = previous.location + previous.length;
      // What stands between two words: punctuation as it is, white space as one space.
      const std::uint32_t gapEnd = std::min<std::uint32_t>(words[w].location, text.size());
      if (gapBegin < gapEnd) {
        bool spaceBefore = false;
        bool spaceAfter = false;
        const std::string gap = shown.piece(gapBegin, gapEnd, vtt, &spaceBefore, &spaceAfter);
        if (spaceBefore) line += ' ';
        line += gap;
        if (spaceAfter) line += ' ';
      }
      if (vtt) line += "<" + timestamp(words[w].seconds, '.') + ">";
      line += shown.piece(words[w].location, words[w].location + words[w].length, vtt);
    }
    // The punctuation that ends the sentence, up to the next sentence's first word.
    const std::uint32_t tail = words[last].location + words[last].length;
    const std::uint32_t next = std::min<std::uint32_t>(
        last + 1 < words.size() ? words[last + 1].location : text.size(), text.size());
    if (tail < next) line += shown.piece(tail, next, vtt);
    ++cue;
    if (!vtt) out += std::to_string(cue) + "\n";
    out += timestamp(start, fraction) + " --> " + timestamp(end, fraction) + "\n" + line + "\n\n";
    first = last + 1;
  }
  return out;
}

Status writeCaptionsFile(const std::string& path, const std::string& contents) {
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  int file = -1;
  for (int attempt = 0; attempt < 100 && file < 0; ++attempt) {
    temporary = path + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
    file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file < 0 && errno != EEXIST) break;
  }
  if (file < 0) {
    return Status::fromErrno(errno,
                             "cannot write the captions \"" + path + "\": " + std::strerror(errno));
  }
  std::size_t done = 0;
  int cause = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(file, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      cause = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(file) != 0 && cause == 0) cause = errno;
  if (cause == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) cause = errno;
  if (cause != 0) {
    ::unlink(temporary.c_str());
    return Status::fromErrno(cause,
                             "cannot write the captions \"" + path + "\": " + std::strerror(cause));
  }
  return {};
}

}  // namespace zqv::audio

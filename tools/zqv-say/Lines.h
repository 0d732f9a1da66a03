// Standard input read as it arrives, for speaking each line (or paragraph) while the writer is
// still writing: a pipe that stays open (tail -f) or a terminal.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace zqvsay {

// Whether standard input is a pipe, a socket or a terminal: something that may stay open while
// the text arrives, where reading to its end first would keep speech waiting.
bool inputArrivesOverTime();

// Reads a stream on a thread of its own and hands out its lines, or with `paragraphs` its
// paragraphs (lines up to a blank one), in order. Blank lines are not handed out.
class LineReader {
 public:
  LineReader(std::FILE* in, bool paragraphs);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line or paragraph, waiting for it in short slices, and in `offset` the byte of the
  // stream where it begins; nothing at the end of the stream, or as soon as `stop` is set.
  std::optional<std::string> next(const std::atomic<int>& stop, std::size_t* offset = nullptr);
  // After next() answered nothing: the read error, or empty at the end of the stream.
  std::string error() const;
  // Why nothing was read at all: no thread could be started to read; empty when one was.
  std::string startError() const;

 private:
  struct Shared;
  // Shared with the reading thread, which may outlive this object while it waits for a
  // writer that never writes again.
  std::shared_ptr<Shared> shared_;
};

}  // namespace zqvsay

/*
 * Splits a stream into lines or paragraphs on a detached thread and queues them for a consumer.
 * That thread and the LineReader hold the same Shared, whose mutex guards the queue, the end flag
 * and the read error. Text goes from getline through hand() into the queue, and next() takes it
 * from the front. The read error is settled only once the end flag is set.
 */
#include "Lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "zqv/thread_safety.h"

namespace zqvsay {

namespace {

bool blank(const std::string& line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

}  // namespace

struct LineReader::Shared {
  zqv::Mutex mutex;
  std::condition_variable arrived;
  // Each with where it begins.
  std::deque<std::pair<std::string, std::size_t>> ready ZQV_GUARDED_BY(mutex);
  bool ended ZQV_GUARDED_BY(mutex) = false;
  std::string error ZQV_GUARDED_BY(mutex);
  std::string startError;  // why no thread reads the stream; set before any thread starts

  // Hands out `pending`, which begins at byte `offset` of the stream.
  void hand(std::string& pending, std::size_t offset) {
    // Drops the line ends at the end, so "one\r\n" becomes "one"; those between the lines of a
    // paragraph stay.
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) {
      pending.pop_back();
    }
    if (!blank(pending)) {
      zqv::MutexLock lock(mutex);
      ready.emplace_back(std::move(pending), offset);
      arrived.notify_all();
    }
    pending.clear();
  }

  void read(std::FILE* in, bool paragraphs) {
    std::string paragraph;
    std::size_t paragraphOffset = 0;
    std::size_t offset = 0;  // where the next line begins in the stream
    char* buffer = nullptr;
    std::size_t capacity = 0;
    for (;;) {
      errno = 0;
      const ssize_t length = getline(&buffer, &capacity, in);
      if (length < 0) break;
      std::string line(buffer, static_cast<std::size_t>(length));
      const std::size_t lineOffset = offset;
      // Counts the line end too: in "a\n\nb\n" the second paragraph begins at byte 3.
      offset += line.size();
      if (!paragraphs) {
        hand(line, lineOffset);
      } else if (blank(line)) {
        hand(paragraph, paragraphOffset);
      } else {
        if (paragraph.empty()) paragraphOffset = lineOffset;
        paragraph += line;
      }
    }
    // Taken before free() and the lock, which could change errno.
    const int readError = std::ferror(in) ? errno : 0;
    std::free(buffer);
    // The last paragraph may have no blank line after it; without `paragraphs` this is empty and
    // nothing is queued.
    hand(paragraph, paragraphOffset);
    zqv::MutexLock lock(mutex);
    if (readError != 0) error = std::strerror(readError);
    ended = true;
    arrived.notify_all();
  }
};

bool inputArrivesOverTime() {
  struct stat info {};
  if (fstat(STDIN_FILENO, &info) != 0) return false;
  return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || isatty(STDIN_FILENO) == 1;
}

LineReader::LineReader(std::FILE* in, bool paragraphs) : shared_(std::make_shared<Shared>()) {
  try {
    // Being detached, the thread may go on using `in` after this object is gone, so the stream
    // must stay open.
    std::thread([shared = shared_, in, paragraphs] { shared->read(in, paragraphs); }).detach();
  } catch (const std::system_error& failure) {
    shared_->startError =
        std::string("cannot start a thread to read standard input as it arrives: ") +
        std::strerror(failure.code().value());
    zqv::MutexLock lock(shared_->mutex);  // uncontended: no thread reads; for the analysis
    shared_->ended = true;
  }
}

std::string LineReader::startError() const { return shared_->startError; }

LineReader::~LineReader() = default;

std::optional<std::string> LineReader::next(const std::atomic<int>& stop, std::size_t* offset) {
  zqv::UniqueLock lock(shared_->mutex);
  for (;;) {
    // Checked before the queue, so a stop leaves waiting lines behind; the end is checked after
    // it, so they still go out then.
    if (stop) return std::nullopt;
    if (!shared_->ready.empty()) {
      auto [line, at] = std::move(shared_->ready.front());
      shared_->ready.pop_front();
      if (offset) *offset = at;
      return std::move(line);
    }
    if (shared_->ended) return std::nullopt;
    // Setting `stop` does not notify `arrived`, so the wait is cut into 50 ms slices to notice it.
    shared_->arrived.wait_for(lock.native(), std::chrono::milliseconds(50));
  }
}

std::string LineReader::error() const {
  zqv::MutexLock lock(shared_->mutex);
  return shared_->error;
}

}  // namespace zqvsay

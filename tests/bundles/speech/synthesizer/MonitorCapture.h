// A recording of the sound server's null sink "zqv_null" through parec, put on the monotonic
// clock, for tests and benchmarks that compare what was heard with when events came.
//
// How the capture is put on the clock. The null sink renders its monitor's data in blocks, each
// one when the sink's clock reaches the block's first sample, and parec (asked for 10 ms
// fragments) passes each block on at once; a thread reads parec's output from a pipe and notes
// the monotonic time at which every chunk arrived. So sample n of the capture was heard at
// n / rate + offset, where offset is the smallest value of (arrival time - first sample of the
// chunk / rate) over all chunks: delays under load only ever make a chunk late, so the smallest
// value is the one closest to the sink's clock, and it comes from hundreds of chunks rather
// than from the one chunk that holds a sound's onset. (Checked by writing a tone into an idle
// stream at a known moment: the onset found this way lies within 2 ms of that moment, never
// more than 2 ms before it; taking a chunk's last sample as its arrival instead puts the onset
// some 8 ms before the tone was written, which cannot be.)
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace speech_test {

using CaptureClock = std::chrono::steady_clock;

// A sample louder than this is sound; the null sink's silence is exact zeros.
inline constexpr int kLoudSample = 600;

// Indices of the first and one past the last loud sample, or nullopt when all is quiet.
inline std::optional<std::pair<std::size_t, std::size_t>> LoudSpan(
    const std::vector<std::int16_t>& samples, std::size_t from = 0) {
  auto loud = [](std::int16_t v) { return std::abs(int(v)) > kLoudSample; };
  auto begin = samples.begin() + std::ptrdiff_t(std::min(from, samples.size()));
  auto first = std::find_if(begin, samples.end(), loud);
  if (first == samples.end()) return std::nullopt;
  auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  return std::make_pair(std::size_t(first - samples.begin()), std::size_t(samples.rend() - last));
}

// Records the monitor of the sink zqv_null as raw 16-bit mono at `rate` from construction until
// stop(), noting when each chunk arrived.
class MonitorCapture {
 public:
  explicit MonitorCapture(int rate) : rate_(rate) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"parec",
                                     "-d",
                                     "zqv_null.monitor",
                                     "--format=s16le",
                                     "--channels=1",
                                     "--rate=" + std::to_string(rate),
                                     "--raw",
                                     "--latency-msec=10"};
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "parec", &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
    if (pid_ > 0) reader_ = std::thread([this] { read(); });
  }
  ~MonitorCapture() { stop(); }
  MonitorCapture(const MonitorCapture&) = delete;
  MonitorCapture& operator=(const MonitorCapture&) = delete;

  // True once parec delivers chunks at a steady pace.
  bool waitUntilRecording() {
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (chunks_.size() >= 10) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int rate() const { return rate_; }

  // What was recorded so far.
  std::vector<std::int16_t> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t chunkCount() const {
    std::lock_guard lock(mutex_);
    return chunks_.size();
  }
  // The index of the first sample heard at or after `when`, by the chunks recorded so far.
  std::size_t indexAt(CaptureClock::time_point when) const {
    std::lock_guard lock(mutex_);
    const double seconds = std::chrono::duration<double>(when - offsetLocked()).count();
    return seconds <= 0 ? 0 : std::size_t(std::ceil(seconds * rate_));
  }

  // When sample `index` was heard, by the chunks recorded so far.
  CaptureClock::time_point timeOf(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return offsetLocked() + std::chrono::duration_cast<CaptureClock::duration>(
                                std::chrono::duration<double>(double(index) / rate_));
  }

 private:
  struct Chunk {
    CaptureClock::time_point arrival;
    std::size_t first;  // index of the chunk's first sample
  };

  void read() {
    std::vector<char> buffer(1 << 16);
    std::string pending;  // an odd byte waiting for its other half
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      const CaptureClock::time_point now = CaptureClock::now();
      std::lock_guard lock(mutex_);
      chunks_.push_back({now, samples_.size()});
      pending.append(buffer.data(), std::size_t(n));
      const std::size_t whole = pending.size() / 2;
      const std::size_t at = samples_.size();
      samples_.resize(at + whole);
      std::memcpy(samples_.data() + at, pending.data(), whole * 2);
      pending.erase(0, whole * 2);
    }
  }

  CaptureClock::time_point offsetLocked() const {
    // The first chunks are left out: they may carry what the source held when parec connected.
    CaptureClock::duration best = CaptureClock::duration::max();
    for (std::size_t i = std::min<std::size_t>(3, chunks_.size()); i < chunks_.size(); ++i) {
      auto at = std::chrono::duration_cast<CaptureClock::duration>(
          std::chrono::duration<double>(double(chunks_[i].first) / rate_));
      best = std::min(best, chunks_[i].arrival.time_since_epoch() - at);
    }
    return CaptureClock::time_point(best);
  }

  int rate_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<Chunk> chunks_;
  std::vector<std::int16_t> samples_;
};

}  // namespace speech_test

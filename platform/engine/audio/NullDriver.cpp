// The real-time null sink: it plays nothing, but consumes what is written at the stream's rate,
// as a sound card would, so that playback positions advance as they would when heard.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "engine/audio/AudioDrivers.h"
#include "internal/ThreadSafety.h"

namespace zqv::audio {
namespace {

using Clock = std::chrono::steady_clock;

class NullStream final : public AudioStream {
 public:
  explicit NullStream(int sampleRate) : rate_(sampleRate), segmentStart_(Clock::now()) {}

  bool write(const std::int16_t*, std::size_t frames) override {
    MutexLock lock(mutex_);
    Clock::time_point now = Clock::now();
    std::uint64_t written = written_.load(std::memory_order_relaxed);
    // When everything written has been consumed, the sink has been idle: playback of the new
    // samples begins now, not at the time the queue ran dry.
    if (playedAt(now) >= written) restartSegment(written, now);
    written_.store(written + frames, std::memory_order_relaxed);
    return true;
  }

  std::uint64_t framesWritten() const override { return written_.load(std::memory_order_relaxed); }

  std::uint64_t framesPlayed() override {
    MutexLock lock(mutex_);
    return playedAt(Clock::now());
  }

  void setPaused(bool paused) override {
    MutexLock lock(mutex_);
    if (paused == paused_) return;
    Clock::time_point now = Clock::now();
    std::uint64_t played = playedAt(now);
    paused_ = paused;
    restartSegment(played, now);
  }

  void discardQueued() override {
    MutexLock lock(mutex_);
    Clock::time_point now = Clock::now();
    std::uint64_t played = playedAt(now);
    written_.store(played, std::memory_order_relaxed);
    restartSegment(played, now);
  }

  std::string lastError() const override { return {}; }

 private:
  // Frames consumed by `now`: the segment's start plus the real time since then, never more
  // than was written. While paused, the position stays at the segment's start.
  std::uint64_t playedAt(Clock::time_point now) const ZQV_REQUIRES(mutex_) {
    std::uint64_t written = written_.load(std::memory_order_relaxed);
    if (paused_ || now <= segmentStart_) return std::min(segmentFrames_, written);
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - segmentStart_);
    // Nanoseconds times the rate stays well inside 64 bits for any stream shorter than a year
    // at 192 kHz (elapsed is split to keep the product small).
    auto nanos = static_cast<std::uint64_t>(elapsed.count());
    std::uint64_t frames = (nanos / 1000000000u) * static_cast<std::uint64_t>(rate_) +
                           (nanos % 1000000000u) * static_cast<std::uint64_t>(rate_) / 1000000000u;
    return std::min(segmentFrames_ + frames, written);
  }

  void restartSegment(std::uint64_t frames, Clock::time_point now) ZQV_REQUIRES(mutex_) {
    segmentFrames_ = frames;
    segmentStart_ = now;
  }

  const int rate_;
  mutable Mutex mutex_;
  std::atomic<std::uint64_t> written_{0};  // written under mutex_, read without it
  bool paused_ ZQV_GUARDED_BY(mutex_) = false;
  std::uint64_t segmentFrames_ ZQV_GUARDED_BY(mutex_) = 0;
  Clock::time_point segmentStart_ ZQV_GUARDED_BY(mutex_);
};

class NullDriver final : public AudioDriver {
 public:
  const char* name() const override { return "null"; }
  StatusOr<std::unique_ptr<AudioStream>> openStream(const AudioFormat& format) override {
    if (format.sampleRate <= 0 || format.channels < 1 || format.channels > 8) {
      return Status(StatusCode::kInvalidArgument, "the null sink cannot play this sample format");
    }
    return std::unique_ptr<AudioStream>(std::make_unique<NullStream>(format.sampleRate));
  }
};

}  // namespace

AudioDriver& nullAudioDriver() {
  static NullDriver* driver = new NullDriver;
  return *driver;
}

}  // namespace zqv::audio

// The cutting, queueing and in-order taking back of segments for the encoders that encode a
// stream of interleaved float frames in segments on several threads (Opus, Vorbis, MP3): each
// segment holds the last frames of the one before it (its pre-roll, which its encoder encodes
// and drops) and then frames of its own; a full segment is encoded on one of a few threads and
// handed back in the order of the stream, and the writer waits while too many are in flight.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/OrderedJobs.h"
#include "internal/Status.h"

namespace zqv::audio {

// What a segment of every such encoder holds; each encoder's segment adds what it makes.
struct SegmentSamples {
  std::vector<float> samples;   // interleaved: the pre-roll, then the segment's own
  std::uint64_t start = 0;      // where its pre-roll starts in the stream, frames
  std::size_t preroll = 0;      // frames of pre-roll
  std::size_t ownSamples = 0;   // frames of its own
  std::uint64_t nextStart = 0;  // where the next segment's pre-roll starts
  bool last = false;
  std::string error;  // why its encoding failed: the encoder library's failure
};

template <typename Segment>  // derived from SegmentSamples
class SegmentQueue {
 public:
  // Encodes a segment, on one of the threads; sets the segment's error where it fails.
  using Encode = std::function<void(Segment&)>;
  // Takes a segment back, in the order of the stream; fails where the output fails.
  using Take = std::function<Status(std::unique_ptr<Segment> segment)>;

  SegmentQueue(std::size_t channels, std::size_t segmentFrames, std::size_t prerollFrames,
               std::size_t threads, Encode encode, Take take)
      : channels_(channels),
        segmentFrames_(segmentFrames),
        prerollFrames_(prerollFrames),
        maxInFlight_(2 * std::max<std::size_t>(threads, 1) + 1),
        encode_(std::move(encode)),
        take_(std::move(take)),
        jobs_(threads) {}

  // Appends `count` frames, submitting each segment filled and taking back those done. Fails
  // with the encoding's failure or the taking back's, as soon as either fails.
  Status write(const float* frames, std::size_t count) {
    while (count > 0) {
      if (filling_ == nullptr) startSegment();
      const std::size_t room = segmentFrames_ - filling_->ownSamples;
      const std::size_t used = std::min(room, count);
      filling_->samples.insert(filling_->samples.end(), frames, frames + used * channels_);
      filling_->ownSamples += used;
      frames += used * channels_;
      count -= used;
      if (used == room) {
        submit(false);
        if (Status drained = drain(false); !drained.ok()) return drained;
        while (inFlight_.size() >= maxInFlight_) {
          if (Status drained = drain(true); !drained.ok()) return drained;
        }
      }
    }
    return {};
  }

  // Submits what is left as the last segment and takes back every segment.
  Status finish() {
    submit(true);
    while (!inFlight_.empty()) {
      if (Status drained = drain(true); !drained.ok()) return drained;
    }
    return {};
  }

 private:
  void startSegment() {
    filling_ = std::make_unique<Segment>();
    filling_->samples.reserve(tail_.size() + segmentFrames_ * channels_);
    filling_->samples = tail_;
    filling_->preroll = tail_.size() / channels_;
    filling_->start = given_ - filling_->preroll;
  }

  void submit(bool last) {
    if (filling_ == nullptr) startSegment();
    Segment* segment = filling_.get();
    segment->last = last;
    const std::size_t keep = std::min(prerollFrames_ * channels_, segment->samples.size());
    tail_.assign(segment->samples.end() - static_cast<std::ptrdiff_t>(keep),
                 segment->samples.end());
    given_ += segment->ownSamples;
    segment->nextStart = given_ - keep / channels_;
    inFlight_.push_back(std::move(filling_));
    jobs_.submit([this, segment] { encode_(*segment); });
  }

  Status drain(bool wait) {
    bool first = true;
    while (!inFlight_.empty() && jobs_.takeOldest(wait && first)) {
      first = false;
      std::unique_ptr<Segment> segment = std::move(inFlight_.front());
      inFlight_.pop_front();
      if (!segment->error.empty()) return Status(StatusCode::kInternal, segment->error);
      if (Status taken = take_(std::move(segment)); !taken.ok()) return taken;
    }
    return {};
  }

  const std::size_t channels_;
  const std::size_t segmentFrames_;
  const std::size_t prerollFrames_;
  const std::size_t maxInFlight_;
  const Encode encode_;
  const Take take_;
  std::uint64_t given_ = 0;  // frames of their own given to the segments submitted
  std::unique_ptr<Segment> filling_;
  std::vector<float> tail_;  // the last frames given, the next segment's pre-roll
  std::deque<std::unique_ptr<Segment>> inFlight_;
  OrderedJobs jobs_;  // last: its threads end before the segments they work on go
};

}  // namespace zqv::audio

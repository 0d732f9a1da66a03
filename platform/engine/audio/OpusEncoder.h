// Ogg Opus on several threads. The stream is cut into segments of whole 20 ms frames; each
// segment is encoded by a libopus encoder of its own on one of the threads, which first
// encodes the last frames of the segment before it (its pre-roll) and drops their packets, so
// that its state has settled on the same audio by the segment's first frame and the joined
// packets decode without a step at the join. The packets are put into Ogg pages in order on the
// writer's thread. The complexity is chosen here (libsndfile fixes it at 10).
#pragma once

#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/EncodedSink.h"
#include "engine/audio/SegmentQueue.h"
#include "zqv/export.h"

namespace zqv::audio {

class ZQV_PLATFORM_API OggOpusEncoder final : public FloatEncoder {
 public:
  static constexpr int kFrameMs = 20;
  static constexpr std::size_t kFramesPerSegment = 150;  // 3 seconds
  // Frames encoded before a segment and dropped.
  static constexpr std::size_t kPrerollFrames = 10;

  // An encoder of interleaved float frames of `channels` (1 or 2) at `rate` (8, 12, 16, 24 or
  // 48 kHz), at `bitRate` bits a second in all, on up to `threads` threads. Writes the stream's
  // headers at once; fails with kInvalidArgument when libopus refuses the settings, or with the
  // sink's failure when the headers cannot be written.
  static StatusOr<std::unique_ptr<OggOpusEncoder>> create(int channels, int rate, int bitRate,
                                                          int complexity, std::size_t threads,
                                                          EncodedSink sink);
  ~OggOpusEncoder() override;

  Status write(const float* frames, std::size_t count) override;
  // Encodes what is left and ends the stream.
  Status finish() override;

 private:
  struct Segment : SegmentSamples {
    std::vector<unsigned char> bytes;  // its packets, one after another
    std::vector<std::size_t> sizes;
  };

  OggOpusEncoder(int channels, int rate, int bitRate, int complexity, std::size_t threads,
                 EncodedSink sink);
  void encode(Segment& segment) const;
  // Puts a segment's packets into pages.
  Status take(std::unique_ptr<Segment> segment);
  Status writePages(bool flush);

  const int channels_;
  const int rate_;
  const int bitRate_;
  const int complexity_;
  const std::size_t frameSamples_;  // of a channel
  EncodedSink sink_;
  int lookahead_ = 0;  // samples of a channel
  ogg_stream_state ogg_{};
  std::int64_t packetNumber_ = 0;
  std::uint64_t granule_ = 0;  // at 48 kHz, of the packets put into pages
  std::size_t packetsInPage_ = 0;
  std::uint64_t totalSamples_ = 0;  // of a channel, given
  SegmentQueue<Segment> segments_;  // last: its threads end before what they work with goes
};

}  // namespace zqv::audio

// MP3 on several threads. The stream is cut into segments of whole MP3 frames; each segment is
// encoded by a LAME encoder of its own on one of the threads, which first encodes the frames
// before the segment (its pre-roll) and drops them. Without the bit reservoir every frame holds
// all of its own data, so frames of different encoders join into a valid stream anywhere; and a
// LAME encoder's state (the filter bank's, the psychoacoustic model's and the adaptive
// threshold's history) depends on the last second or so of input only, so after the pre-roll
// a segment's encoder makes the very frames that one encoder of the whole stream makes (where
// the threshold remembers longer, after a long silence, a frame or two differ by the codec's
// own noise). The frames are joined in order on the writer's thread, which writes the
// Xing/LAME header that ends the stream where its samples end (the encoder's delay and
// padding), with the frame count, byte count, seek table and checksums of the whole stream,
// first as a placeholder and again at the end where the output can seek.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/EncodedSink.h"
#include "engine/audio/SegmentQueue.h"
#include "zqv/export.h"

namespace zqv::audio {

class ZQV_PLATFORM_API Mp3Encoder final : public FloatEncoder {
 public:
  // Frames of a segment (8.4 seconds at 22050 Hz); its pre-roll is encoded twice.
  static constexpr std::size_t kFramesPerSegment = 320;
  // Frames encoded before a segment and dropped (less the encoder's lag behind its input, three
  // to four frames). On speech a segment's encoder makes one encoder's frames from the fourth
  // to eighth frame on; after a second of digital silence it takes up to 35.
  static constexpr std::size_t kPrerollFrames = 40;

  // An encoder of interleaved float frames of `channels` (1 or 2) at `rate`, at LAME's variable
  // bit rate `vbrQuality` (0 best to 9.999 smallest), on up to `threads` threads. Writes the
  // header's placeholder at once; fails with kInvalidArgument when LAME refuses the settings,
  // or with the sink's failure when the placeholder cannot be written.
  static StatusOr<std::unique_ptr<Mp3Encoder>> create(int channels, int rate, double vbrQuality,
                                                      std::size_t threads, EncodedSink sink);
  ~Mp3Encoder() override;

  Status write(const float* frames, std::size_t count) override;
  // Encodes what is left, writes it and completes the header where the output can seek.
  Status finish() override;

 private:
  struct Segment : SegmentSamples {
    std::vector<unsigned char> bytes;  // its MP3 frames, one after another
  };

  Mp3Encoder(int channels, int rate, double vbrQuality, std::size_t frameSamples,
             std::size_t threads, EncodedSink sink);
  void encode(Segment& segment) const;
  // Writes the segment's frames from the first that the segments before it did not make.
  Status take(std::unique_ptr<Segment> segment);
  Status append(const unsigned char* frame, std::size_t size);
  std::vector<unsigned char> header() const;

  const int channels_;
  const int rate_;
  const double vbrQuality_;
  const std::size_t frameSamples_;  // of a channel: 1152, or 576 below 32 kHz
  EncodedSink sink_;
  int delay_ = 0;                            // the encoder's delay, in samples of a channel
  std::vector<unsigned char> headerFrame_;   // the header's frame as LAME makes it
  std::uint64_t totalSamples_ = 0;           // of a channel, given
  std::uint64_t framesOut_ = 0;              // MP3 frames written after the header
  std::uint64_t bytesOut_ = 0;               // of those frames
  std::vector<std::uint32_t> frameOffsets_;  // of every kOffsetStep-th frame, from the header on
  std::uint16_t musicCrc_ = 0;
  SegmentQueue<Segment> segments_;  // last: its threads end before what they work with goes
};

}  // namespace zqv::audio

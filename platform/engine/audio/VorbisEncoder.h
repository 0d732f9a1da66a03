// Ogg Vorbis on several threads. The stream is cut into segments whose starts fall on the block
// grid of one encoder of the whole stream (multiples of the long block); each segment is
// encoded by a libvorbis encoder of its own on one of the threads, which starts a little before
// the segment (its pre-roll). At a variable bit rate a block's packet depends on the block,
// its neighbours' sizes and a short history (the loudness heard lately), so once a segment's
// encoder has placed its blocks where the encoder before it does and heard the same loudness,
// it makes the same packets. The segments are joined on the writer's thread where the two
// encoders have settled on the same state: where the earlier one's last packets, with some
// sound among them, are the later one's at the same positions, byte for byte. The packets
// before the join are the earlier segment's, those after it the later one's, so the joined
// stream is what one encoder of the whole stream makes. Where they have not settled by the
// end of the earlier segment, its encoder, kept for this, goes on through the later segment's
// samples on the writer's thread until they have, or through the whole segment in its place.
// The granule positions are those of the whole stream, and the last page ends where the
// samples end.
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

class ZQV_PLATFORM_API VorbisEncoder final : public FloatEncoder {
 public:
  // Samples a channel of a segment (about 10 seconds at 22050 Hz) and of its pre-roll (about
  // 1.5 seconds), both multiples of the long block. The pre-roll is encoded twice: the longer
  // the segment, the less that costs.
  static constexpr std::size_t kSegmentSamples = 108 * 2048;
  static constexpr std::size_t kPrerollSamples = 16 * 2048;
  // How much sound at the end of a segment's packets must be the next segment's encoder's own,
  // byte for byte, for the two encoders to count as settled on the same state (a little over
  // a third of a second). A packet of digital silence is a byte long.
  static constexpr std::size_t kSettledSamples = 4 * 2048;
  static constexpr std::size_t kSilentPacketBytes = 2;

  // An encoder of interleaved float frames of `channels` at `rate`, at libvorbis's variable
  // bit rate `quality` (-0.1 to 1), on up to `threads` threads. Writes the stream's headers at
  // once; fails with kInvalidArgument when libvorbis refuses the settings, or with the sink's
  // failure when the headers cannot be written.
  static StatusOr<std::unique_ptr<VorbisEncoder>> create(int channels, int rate, double quality,
                                                         std::size_t threads, EncodedSink sink);
  ~VorbisEncoder() override;

  Status write(const float* frames, std::size_t count) override;
  // Encodes what is left and ends the stream.
  Status finish() override;

 private:
  struct Packet {
    std::vector<unsigned char> bytes;
    std::int64_t end = 0;  // the granule position in the whole stream: where its audio ends
  };
  struct Encoder;
  struct Segment : SegmentSamples {
    Segment();
    ~Segment();
    std::unique_ptr<Encoder> encoder;  // kept, to go on through the next segment's samples
    std::uint64_t origin = 0;  // where its encoder started in the stream (its packets' zero)
    std::vector<Packet> packets;
    std::size_t emitted = 0;  // of the packets, put into pages
  };

  VorbisEncoder(int channels, int rate, double quality, std::size_t threads, EncodedSink sink);
  void encode(Segment& segment) const;
  // Joins the segment to `held_` and puts what no later join can drop into pages.
  Status take(std::unique_ptr<Segment> segment);
  // Puts the packets of `held_` before `upTo` into pages.
  Status emit(std::size_t upTo, bool last);
  Status writePages(bool flush);
  // Joins `next` to `held_`: drops the packets of `held_` after the join and those of `next`
  // up to it.
  void join(Segment& next);
  // Feeds `count` frames to `segment`'s encoder, or ends its stream (no frames, `end` set),
  // adding the packets it makes to the segment's.
  void feed(Segment& segment, const float* frames, std::size_t count, bool end) const;

  const int channels_;
  const int rate_;
  const double quality_;
  EncodedSink sink_;
  ogg_stream_state ogg_{};
  std::int64_t packetNumber_ = 0;
  std::unique_ptr<Segment> held_;   // taken back, its packets not yet all in pages
  SegmentQueue<Segment> segments_;  // last: its threads end before what they work with goes
};

}  // namespace zqv::audio

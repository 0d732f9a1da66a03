// FLAC on several threads. FLAC's frames are independent of one another, so the stream is cut
// into segments of whole blocks, each segment is encoded by a libFLAC encoder of its own on one
// of the threads, and the segments' frames are joined in order: each frame gets the number it
// has in the whole stream (its header's number, CRC-8 and the frame's CRC-16 rewritten), and
// the STREAMINFO block gets the stream's length, smallest and largest frame and the MD5 of its
// samples once the last segment is in. Every frame is what one libFLAC encoder at the same
// level would have made of the same samples, so the samples decode exactly as given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/EncodedSink.h"
#include "engine/audio/Md5.h"
#include "engine/audio/OrderedJobs.h"

namespace zqv::audio {

class ZQV_PLATFORM_API FlacEncoder {
 public:
  // Blocks of a segment: 16 blocks of 4096 frames are 3 seconds at 22050 Hz.
  static constexpr std::size_t kBlocksPerSegment = 16;

  // An encoder of interleaved 16-bit frames of `channels` at `rate`, at libFLAC's `level`, on
  // up to `threads` threads. Writes the stream's header at once; fails with kInvalidArgument
  // when libFLAC refuses the settings, or with the sink's failure when the header cannot be
  // written.
  static StatusOr<std::unique_ptr<FlacEncoder>> create(int channels, int rate, int level,
                                                       std::size_t threads, EncodedSink sink);
  ~FlacEncoder();

  // Fails with kInternal where libFLAC fails, or with the sink's failure.
  Status write(const std::int16_t* frames, std::size_t count);
  // Encodes what is left, writes it and completes the header where the output can seek.
  Status finish();

 private:
  struct Segment {
    std::vector<std::int16_t> samples;  // interleaved
    std::uint64_t firstFrame = 0;       // the number of its first FLAC frame in the stream
    std::vector<unsigned char> bytes;   // its frames, numbered for the stream
    std::uint32_t smallestFrame = 0xffffffff;
    std::uint32_t largestFrame = 0;
    std::string error;
  };

  FlacEncoder(int channels, int rate, int level, std::size_t threads, EncodedSink sink);
  // The STREAMINFO block's contents; with `complete` unset, lengths and checksum unknown.
  std::vector<unsigned char> streamInfo(bool complete) const;
  void encode(Segment& segment) const;
  void addToChecksum(const std::vector<std::int16_t>& samples);
  void submit();
  Status drain(bool wait);

  const int channels_;
  const int rate_;
  const int level_;
  const std::size_t maxInFlight_;
  EncodedSink sink_;
  std::uint32_t blockSize_ = 0;
  std::size_t segmentFrames_ = 0;
  std::unique_ptr<Segment> filling_;
  std::deque<std::unique_ptr<Segment>> inFlight_;  // in the order of the jobs
  std::uint64_t segmentsGiven_ = 0;
  std::uint64_t totalFrames_ = 0;
  std::uint32_t smallestFrame_ = 0;
  std::uint32_t largestFrame_ = 0;
  Md5 md5_;  // of the samples given, on the thread of checksum_ until the last is in
  // Last: their threads end before the segments they work on go. The checksum is made in the
  // order of the stream on one thread of its own, beside the encoding.
  OrderedJobs checksum_;
  OrderedJobs jobs_;
};

}  // namespace zqv::audio

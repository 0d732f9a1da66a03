/*
 * Turns 16-bit samples into a FLAC stream by running many short libFLAC encoders and stitching
 * their frames together. create() learns libFLAC's block size and sends the stream header; write()
 * fills a segment, which submit() hands to both job queues, one to encode it and one to checksum
 * it. drain() takes segments back in stream order, sends their bytes to the sink and keeps the
 * frame-size limits, and finish() drains the rest before rewriting STREAMINFO. The encoding jobs
 * share only the encoder's constant settings, while md5_ belongs to the checksum queue until the
 * last drain.
 */
#include "engine/audio/FlacEncoder.h"

#include <FLAC/format.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace zqv::audio {
namespace {

// finish() overwrites the block here, so this must agree with the bytes that create() puts in
// front of it.
constexpr std::size_t kStreamInfoOffset = 8;  // after "fLaC" and the block's own header
constexpr std::size_t kStreamInfoSize = 34;

// FLAC's CRC-8 (polynomial x^8 + x^2 + x + 1) of a frame header and CRC-16 (x^16 + x^15 + x^2 +
// 1) of a whole frame, both from 0, most significant bit first.
struct CrcTables {
  std::uint8_t crc8[256];
  std::uint16_t crc16[256];
  // Entry i is the CRC of the single byte i. Bits shifted past the width are not masked in the
  // loop, as the casts drop them: for i = 1 the last step gives 0x107, stored as 0x07, and
  // 0x18005, stored as 0x8005.
  CrcTables() {
    for (unsigned i = 0; i < 256; ++i) {
      unsigned c8 = i;
      unsigned c16 = i << 8;
      for (int bit = 0; bit < 8; ++bit) {
        c8 = (c8 & 0x80) ? (c8 << 1) ^ 0x07 : c8 << 1;
        c16 = (c16 & 0x8000) ? (c16 << 1) ^ 0x8005 : c16 << 1;
      }
      crc8[i] = static_cast<std::uint8_t>(c8);
      crc16[i] = static_cast<std::uint16_t>(c16);
    }
  }
};

const CrcTables& crcTables() {
  // Encoding jobs on several threads may get here at once; the language builds a local static once
  // and makes the others wait.
  static const CrcTables tables;
  return tables;
}

std::uint8_t crc8(const unsigned char* bytes, std::size_t size) {
  const CrcTables& tables = crcTables();
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) crc = tables.crc8[crc ^ bytes[i]];
  return crc;
}

std::uint16_t crc16(const unsigned char* bytes, std::size_t size) {
  const CrcTables& tables = crcTables();
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // The top byte of the CRC and the next input byte choose the entry; crc has 16 bits, so the
    // index stays below 256.
    crc = static_cast<std::uint16_t>((crc << 8) ^ tables.crc16[(crc >> 8) ^ bytes[i]]);
  }
  return crc;
}

// A frame number in FLAC's UTF-8-like coding, appended to `out`.
void putFrameNumber(std::uint64_t number, std::vector<unsigned char>& out) {
  if (number < 0x80) {
    out.push_back(static_cast<unsigned char>(number));
    return;
  }
  // Continuation bytes carry 6 bits each, and the lead byte has one bit less for each of them: 1
  // extra byte holds 11 bits, 2 hold 16, and 5 hold 31.
  int extra = number < 0x800       ? 1
              : number < 0x10000   ? 2
              : number < 0x200000  ? 3
              : number < 0x4000000 ? 4
                                   : 5;
  // The shift leaves extra + 1 one bits at the top of the low byte. For 300, extra is 1 and the
  // lead is 0xc0 | 4 = 0xc4; the low six bits, 44, then give 0xac.
  const unsigned char lead = static_cast<unsigned char>(0xff00 >> (extra + 1));
  out.push_back(static_cast<unsigned char>(lead | (number >> (6 * extra))));
  for (int i = extra - 1; i >= 0; --i) {
    out.push_back(static_cast<unsigned char>(0x80 | ((number >> (6 * i)) & 0x3f)));
  }
}

// The length of the coded number that starts with `first`.
std::size_t frameNumberLength(unsigned char first) {
  if (first < 0x80) return 1;
  // The leading one bits count the whole sequence, so 0xc4 gives 2. 0xff gives 8, which
  // appendRenumbered() rejects.
  return static_cast<std::size_t>(std::countl_one(first));
}

// Appends the frame `frame` (whole, as libFLAC gives it) to `out` with the frame number
// `number`: the header is made again around the new number, and both CRCs computed again.
bool appendRenumbered(const unsigned char* frame, std::size_t size, std::uint64_t number,
                      std::vector<unsigned char>& out) {
  // The shortest layout is 4 fixed bytes, a one-byte number, the CRC-8 and the two bytes of
  // CRC-16, hence 8. Each refusal comes before `out` is touched.
  if (size < 8 || frame[0] != 0xff || (frame[1] & 0xfe) != 0xf8) return false;
  const unsigned sizeCode = frame[2] >> 4;
  const unsigned rateCode = frame[2] & 0x0f;
  const std::size_t numberLength = frameNumberLength(frame[4]);
  // Some block sizes and sample rates are not coded in the third byte but follow the frame number
  // in 1 or 2 bytes of their own; they have to be counted to find the CRC-8.
  const std::size_t extra = (sizeCode == 6   ? 1
                             : sizeCode == 7 ? 2
                                             : 0) +
                            (rateCode == 12                     ? 1
                             : rateCode == 13 || rateCode == 14 ? 2
                                                                : 0);
  const std::size_t headerEnd = 4 + numberLength + extra;  // where the CRC-8 is
  if (numberLength > 7 || headerEnd + 3 > size) return false;
  // Kept as an index, since the insertions below may move the vector's storage.
  const std::size_t start = out.size();
  out.insert(out.end(), frame, frame + 4);
  // The new number can take more bytes than the old: frame 5 of a segment that starts at 320
  // becomes 325, two bytes instead of one, and the frame grows by a byte.
  putFrameNumber(number, out);
  out.insert(out.end(), frame + 4 + numberLength, frame + headerEnd);
  // Covers just the header bytes added so far, so it has to come before the frame's body.
  out.push_back(crc8(out.data() + start, out.size() - start));
  // Leaves out the old CRC-8 at headerEnd and the old CRC-16 in the last two bytes.
  out.insert(out.end(), frame + headerEnd + 1, frame + size - 2);
  const std::uint16_t crc = crc16(out.data() + start, out.size() - start);
  out.push_back(static_cast<unsigned char>(crc >> 8));
  out.push_back(static_cast<unsigned char>(crc));
  return true;
}

void putBig(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The lengths inside a Vorbis comment block are little-endian, unlike FLAC's own fields.
void putLittle32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A libFLAC encoder set up as every segment's is; null when libFLAC has no memory.
struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
};
using EncoderPtr = std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter>;

// Also null when libFLAC refuses a setting. create() and encode() both come through here with the
// same settings, so the block size found by the probe holds for the segments too.
EncoderPtr makeEncoder(int channels, int rate, int level) {
  EncoderPtr encoder(FLAC__stream_encoder_new());
  if (encoder == nullptr) return nullptr;
  FLAC__StreamEncoder* e = encoder.get();
  if (!FLAC__stream_encoder_set_channels(e, static_cast<uint32_t>(channels)) ||
      !FLAC__stream_encoder_set_bits_per_sample(e, 16) ||
      !FLAC__stream_encoder_set_sample_rate(e, static_cast<uint32_t>(rate)) ||
      !FLAC__stream_encoder_set_compression_level(e, static_cast<uint32_t>(level))) {
    return nullptr;
  }
  return encoder;
}

// What collectFrame() needs of one segment. The pointers lead into the Segment being encoded, and
// the object itself lives on encode()'s stack for as long as the encoder runs.
struct SegmentOutput {
  std::vector<unsigned char>* bytes;
  std::uint64_t firstFrame;
  std::uint32_t* smallest;
  std::uint32_t* largest;
  bool broken = false;
};

// libFLAC calls this on the encoding job's thread, and currentFrame counts from 0 in each
// segment's encoder.
FLAC__StreamEncoderWriteStatus collectFrame(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                            size_t bytes, uint32_t samples, uint32_t currentFrame,
                                            void* context) {
  auto* output = static_cast<SegmentOutput*>(context);
  if (samples == 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;  // the segment's own header
  const std::size_t before = output->bytes->size();
  // The stream's first segment already has the right numbers, so its frames are copied as they
  // are.
  if (output->firstFrame == 0) {
    output->bytes->insert(output->bytes->end(), buffer, buffer + bytes);
  } else if (!appendRenumbered(buffer, bytes, output->firstFrame + currentFrame, *output->bytes)) {
    output->broken = true;
    // Makes the libFLAC call that is under way fail, which stops the loop in encode().
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  // Measured after renumbering, because STREAMINFO has to give the sizes of the frames as they
  // stand in the stream.
  const auto size = static_cast<std::uint32_t>(output->bytes->size() - before);
  *output->smallest = std::min(*output->smallest, size);
  *output->largest = std::max(*output->largest, size);
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

}  // namespace

// maxInFlight_ bounds the segments held in memory: 4 threads allow 9, and 0 threads count as 1 and
// allow 3.
FlacEncoder::FlacEncoder(int channels, int rate, int level, std::size_t threads, EncodedSink sink)
    : channels_(channels),
      rate_(rate),
      level_(level),
      maxInFlight_(2 * std::max<std::size_t>(threads, 1) + 1),
      sink_(std::move(sink)),
      checksum_(1),
      jobs_(threads) {}

FlacEncoder::~FlacEncoder() = default;

StatusOr<std::unique_ptr<FlacEncoder>> FlacEncoder::create(int channels, int rate, int level,
                                                           std::size_t threads, EncodedSink sink) {
  std::unique_ptr<FlacEncoder> encoder(
      new FlacEncoder(channels, rate, level, threads, std::move(sink)));
  // The block size that libFLAC chooses for the level is known once an encoder is started.
  EncoderPtr probe = makeEncoder(channels, rate, level);
  // The probe is started just to be asked for its block size, so whatever it writes is dropped.
  auto discard = [](const FLAC__StreamEncoder*, const FLAC__byte[], size_t, uint32_t, uint32_t,
                    void*) { return FLAC__STREAM_ENCODER_WRITE_STATUS_OK; };
  if (probe != nullptr &&
      FLAC__stream_encoder_init_stream(probe.get(), discard, nullptr, nullptr, nullptr, nullptr) ==
          FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    // Stays 0 when the probe could not be made or started, which the check below takes as refused
    // settings.
    encoder->blockSize_ = FLAC__stream_encoder_get_blocksize(probe.get());
    (void)FLAC__stream_encoder_finish(probe.get());
  }
  if (encoder->blockSize_ == 0) {
    return Status(StatusCode::kInvalidArgument, "libFLAC cannot encode " +
                                                    std::to_string(channels) + " channels at " +
                                                    std::to_string(rate) + " Hz");
  }
  // Whole blocks per segment keep a short block from falling in the middle of the stream;
  // 4096-frame blocks give 65536 frames.
  encoder->segmentFrames_ = encoder->blockSize_ * kBlocksPerSegment;
  // The header: "fLaC", STREAMINFO (completed at the end where the output can seek; a stream
  // keeps its lengths and checksum unknown, as FLAC allows) and the comment block that
  // libFLAC itself writes, with its vendor string and no comments.
  std::vector<unsigned char> header = {'f', 'L', 'a', 'C', 0, 0, 0, kStreamInfoSize};
  const std::vector<unsigned char> info = encoder->streamInfo(false);
  header.insert(header.end(), info.begin(), info.end());
  const std::size_t vendorLength = std::strlen(FLAC__VENDOR_STRING);
  // The top bit marks the last metadata block, after which the frames begin.
  header.push_back(0x80 | FLAC__METADATA_TYPE_VORBIS_COMMENT);
  // The block's length: 4 bytes for the vendor string's length, the string, and 4 for the number
  // of comments.
  putBig(header, 4 + vendorLength + 4, 3);
  putLittle32(header, static_cast<std::uint32_t>(vendorLength));
  header.insert(header.end(), FLAC__VENDOR_STRING, FLAC__VENDOR_STRING + vendorLength);
  putLittle32(header, 0);
  if (Status written = encoder->sink_.append(header.data(), header.size()); !written.ok()) {
    return written;
  }
  return encoder;
}

std::vector<unsigned char> FlacEncoder::streamInfo(bool complete) const {
  std::vector<unsigned char> info;
  // Smallest and largest block size are equal, as the stream has a fixed block size; a shorter
  // last block does not count.
  putBig(info, blockSize_, 2);
  putBig(info, blockSize_, 2);
  // With no frames, the smallest is the largest there can be, as libFLAC writes it.
  putBig(info, complete && largestFrame_ == 0 ? 0xffffff : smallestFrame_, 3);
  putBig(info, largestFrame_, 3);
  // Packs 20 bits of rate, 3 of channels less one, 5 of sample bits less one and 36 of total
  // frames. Mono at 22050 Hz with no frames yet gives 05 62 20 f0 and four zero bytes, and a total
  // of 0 means unknown.
  putBig(info,
         std::uint64_t(rate_) << 44 | std::uint64_t(channels_ - 1) << 41 | std::uint64_t(15) << 36 |
             (totalFrames_ & 0xfffffffffULL),
         8);
  if (!complete) {
    info.resize(info.size() + 16, 0);  // no checksum known
  } else {
    // digest() spends the object it is called on, so a copy is finished and md5_ stays as it was.
    Md5 copy = md5_;
    const std::array<unsigned char, 16> digest = copy.digest();
    info.insert(info.end(), digest.begin(), digest.end());
  }
  return info;
}

// Runs as a job, several at once for different segments, so it writes to nothing but its own
// segment. A failure is left in segment.error for drain() to return.
void FlacEncoder::encode(Segment& segment) const {
  EncoderPtr encoder = makeEncoder(channels_, rate_, level_);
  SegmentOutput output{&segment.bytes, segment.firstFrame, &segment.smallestFrame,
                       &segment.largestFrame};
  if (encoder == nullptr ||
      FLAC__stream_encoder_init_stream(encoder.get(), collectFrame, nullptr, nullptr, nullptr,
                                       &output) != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    segment.error = "libFLAC cannot start an encoder";
    return;
  }
  std::vector<FLAC__int32> wide(std::min<std::size_t>(segment.samples.size(), 8192));
  bool ok = true;
  for (std::size_t done = 0; ok && done < segment.samples.size(); done += wide.size()) {
    const std::size_t n = std::min(wide.size(), segment.samples.size() - done);
    std::copy_n(segment.samples.data() + done, n, wide.data());
    ok = FLAC__stream_encoder_process_interleaved(encoder.get(), wide.data(),
                                                  static_cast<uint32_t>(n / channels_));
  }
  // finish() encodes the last, possibly short, block and so may still call collectFrame(). It
  // stands before `&& ok` so that it runs after a failure too.
  ok = FLAC__stream_encoder_finish(encoder.get()) && ok;
  if (!ok || output.broken) {
    segment.error = output.broken
                        ? "libFLAC made a frame that could not be numbered"
                        : std::string("libFLAC failed: ") +
                              FLAC__stream_encoder_get_resolved_state_string(encoder.get());
  }
}

Status FlacEncoder::write(const std::int16_t* frames, std::size_t count) {
  const std::size_t perFrame = static_cast<std::size_t>(channels_);
  totalFrames_ += count;
  while (count > 0) {
    if (filling_ == nullptr) {
      filling_ = std::make_unique<Segment>();
      filling_->samples.reserve(segmentFrames_ * perFrame);
    }
    // Never 0, because a segment is submitted as soon as it is full. With 65536 mono frames to a
    // segment, a first write of 100000 submits one and leaves 34464 in the next.
    const std::size_t room = segmentFrames_ - filling_->samples.size() / perFrame;
    const std::size_t take = std::min(room, count);
    filling_->samples.insert(filling_->samples.end(), frames, frames + take * perFrame);
    frames += take * perFrame;
    count -= take;
    if (take == room) {
      submit();
      // Takes what is ready without waiting; the loop below then holds the caller back until the
      // number in flight is under the limit.
      if (Status drained = drain(false); !drained.ok()) return drained;
      while (inFlight_.size() >= maxInFlight_) {
        if (Status drained = drain(true); !drained.ok()) return drained;
      }
    }
  }
  return {};
}

// FLAC's MD5 is of the interleaved samples as little-endian bytes, so a big-endian machine has to
// swap them first.
void FlacEncoder::addToChecksum(const std::vector<std::int16_t>& samples) {
  if constexpr (std::endian::native == std::endian::little) {
    md5_.update(samples.data(), samples.size() * sizeof(std::int16_t));
  } else {
    for (const std::int16_t each : samples) {
      const auto sample = static_cast<std::uint16_t>(each);
      const unsigned char bytes[2] = {static_cast<unsigned char>(sample),
                                      static_cast<unsigned char>(sample >> 8)};
      md5_.update(bytes, 2);
    }
  }
}

void FlacEncoder::submit() {
  // The jobs keep this raw pointer. It stays good when filling_ moves into the queue, since the
  // segment itself does not move, and drain() frees it after both jobs are taken.
  Segment* segment = filling_.get();
  // Every segment before this one was full, so the third starts at frame 32.
  segment->firstFrame = segmentsGiven_ * kBlocksPerSegment;
  ++segmentsGiven_;
  inFlight_.push_back(std::move(filling_));
  // Both jobs may read the samples at the same time, so neither may change them. Both queues get
  // segments in the order of inFlight_, which lets drain() match the oldest jobs to its front.
  jobs_.submit([this, segment] { encode(*segment); });
  checksum_.submit([this, segment] { addToChecksum(segment->samples); });
}

// With `wait` set it blocks for the first segment alone, then takes further ones just while they
// are ready.
Status FlacEncoder::drain(bool wait) {
  bool first = true;
  while (!inFlight_.empty() && jobs_.takeOldest(wait && first)) {
    first = false;
    // Waits even when `wait` is unset: the checksum job may still be reading the samples of the
    // segment that is about to be freed.
    checksum_.takeOldest(true);
    std::unique_ptr<Segment> segment = std::move(inFlight_.front());
    inFlight_.pop_front();
    if (!segment->error.empty()) return Status(StatusCode::kInternal, segment->error);
    // A segment without frames still has its starting smallestFrame of 0xffffffff, which must not
    // reach smallestFrame_.
    if (segment->bytes.empty()) continue;
    if (Status written = sink_.append(segment->bytes.data(), segment->bytes.size());
        !written.ok()) {
      return written;
    }
    // 0 stands for no frame seen yet, so the first segment's value is taken as it is rather than
    // compared with 0.
    smallestFrame_ = smallestFrame_ == 0 ? segment->smallestFrame
                                         : std::min(smallestFrame_, segment->smallestFrame);
    largestFrame_ = std::max(largestFrame_, segment->largestFrame);
  }
  return {};
}

Status FlacEncoder::finish() {
  if (filling_ != nullptr && !filling_->samples.empty()) submit();
  filling_.reset();
  // Everything must be in before streamInfo(true), which reads the checksum and the frame sizes.
  while (!inFlight_.empty()) {
    if (Status drained = drain(true); !drained.ok()) return drained;
  }
  // A sink that cannot seek keeps the header from create(), with its unknown values.
  if (!sink_.overwrite) return {};
  const std::vector<unsigned char> info = streamInfo(true);
  return sink_.overwrite(kStreamInfoOffset, info.data(), info.size());
}

}  // namespace zqv::audio

#include "engine/audio/Mp3Encoder.h"

#include <lame/lame.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zqv::audio {
namespace {

// The seek table keeps the offset of every kOffsetStep-th frame.
constexpr std::size_t kOffsetStep = 16;

struct LameDeleter {
  void operator()(lame_global_flags* lame) const { lame_close(lame); }
};
using LamePtr = std::unique_ptr<lame_global_flags, LameDeleter>;

// A LAME encoder set up as every segment's is (with the Xing/LAME header's frame where
// `header`), or null.
LamePtr makeEncoder(int channels, int rate, double vbrQuality, bool header) {
  LamePtr lame(lame_init());
  if (lame == nullptr) return nullptr;
  lame_set_in_samplerate(lame.get(), rate);
  lame_set_out_samplerate(lame.get(), rate);
  lame_set_num_channels(lame.get(), channels);
  lame_set_mode(lame.get(), channels == 1 ? MONO : JOINT_STEREO);
  lame_set_VBR(lame.get(), vbr_default);
  lame_set_VBR_quality(lame.get(), static_cast<float>(vbrQuality));
  // Without the reservoir no frame's data reach back into the frames before it, so frames of
  // different encoders join (Mp3Encoder.h).
  lame_set_disable_reservoir(lame.get(), 1);
  lame_set_bWriteVbrTag(lame.get(), header ? 1 : 0);
  lame_set_write_id3tag_automatic(lame.get(), 0);
  if (lame_init_params(lame.get()) < 0) return nullptr;
  return lame;
}

// The length in bytes of the Layer III frame whose header starts at `bytes` (4 bytes or more),
// or 0 where they are not the header of one.
std::size_t frameLength(const unsigned char* bytes) {
  static const int kRates[3][3] = {
      {11025, 12000, 8000}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  static const int kBitRates[2][16] = {
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}};
  if (bytes[0] != 0xff || (bytes[1] & 0xe0) != 0xe0 || ((bytes[1] >> 1) & 3) != 1) return 0;
  const int version = (bytes[1] >> 3) & 3;  // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
  const int rateIndex = (bytes[2] >> 2) & 3;
  const int bitRate = kBitRates[version == 3 ? 1 : 0][bytes[2] >> 4];
  if (version == 1 || rateIndex == 3 || bitRate == 0) return 0;
  const int rate = kRates[version == 3 ? 2 : version == 2 ? 1 : 0][rateIndex];
  const int perKbit = version == 3 ? 144000 : 72000;
  return static_cast<std::size_t>(perKbit * bitRate / rate + ((bytes[2] >> 1) & 1));
}

// The CRC-16 of the Xing/LAME header (polynomial x^16 + x^15 + x^2 + 1, least significant bit
// first, from 0), of the header's frame and of the stream's frames.
std::uint16_t crc16(std::uint16_t crc, const unsigned char* bytes, std::size_t size) {
  static const auto table = [] {
    std::array<std::uint16_t, 256> out{};
    for (unsigned i = 0; i < 256; ++i) {
      unsigned c = i;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xa001 : c >> 1;
      out[i] = static_cast<std::uint16_t>(c);
    }
    return out;
  }();
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ bytes[i]) & 0xff]);
  }
  return crc;
}

void putBig(unsigned char* out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
}

// Where the Xing (or Info) tag starts in the header's frame, or npos.
std::size_t xingOffset(const std::vector<unsigned char>& frame) {
  for (std::size_t at = 4; at + 4 <= frame.size() && at < 40; ++at) {
    if (std::memcmp(frame.data() + at, "Xing", 4) == 0 ||
        std::memcmp(frame.data() + at, "Info", 4) == 0) {
      return at;
    }
  }
  return std::string::npos;
}

// Bytes of the Xing tag and of the LAME tag that follows it, from the Xing tag's start.
constexpr std::size_t kXingFrames = 8;
constexpr std::size_t kXingBytes = 12;
constexpr std::size_t kXingToc = 16;
constexpr std::size_t kLameDelay = 141;  // 12 bits of delay, 12 of padding
constexpr std::size_t kLameMusicLength = 148;
constexpr std::size_t kLameMusicCrc = 152;
constexpr std::size_t kLameTagCrc = 154;

}  // namespace

Mp3Encoder::Mp3Encoder(int channels, int rate, double vbrQuality, std::size_t frameSamples,
                       std::size_t threads, EncodedSink sink)
    : channels_(channels),
      rate_(rate),
      vbrQuality_(vbrQuality),
      frameSamples_(frameSamples),
      sink_(std::move(sink)),
      segments_(
          static_cast<std::size_t>(channels), frameSamples * kFramesPerSegment,
          frameSamples * kPrerollFrames, threads, [this](Segment& segment) { encode(segment); },
          [this](std::unique_ptr<Segment> segment) { return take(std::move(segment)); }) {}

Mp3Encoder::~Mp3Encoder() = default;

StatusOr<std::unique_ptr<Mp3Encoder>> Mp3Encoder::create(int channels, int rate, double vbrQuality,
                                                         std::size_t threads, EncodedSink sink) {
  // An encoder given a frame of silence makes the header's frame with every field that the
  // settings decide; the stream's own counts, seek table and checksums are filled in here.
  LamePtr probe =
      channels >= 1 && channels <= 2 ? makeEncoder(channels, rate, vbrQuality, true) : nullptr;
  if (probe == nullptr) {
    return Status(StatusCode::kInvalidArgument, "LAME cannot encode MP3 of " +
                                                    std::to_string(channels) + " channels at " +
                                                    std::to_string(rate) + " Hz");
  }
  std::unique_ptr<Mp3Encoder> encoder(new Mp3Encoder(
      channels, rate, vbrQuality, static_cast<std::size_t>(lame_get_framesize(probe.get())),
      threads, std::move(sink)));
  encoder->delay_ = lame_get_encoder_delay(probe.get());
  std::vector<float> silence(encoder->frameSamples_, 0.0f);
  std::vector<unsigned char> out(16384);
  int made = lame_encode_buffer_ieee_float(probe.get(), silence.data(), silence.data(),
                                           static_cast<int>(silence.size()), out.data(),
                                           static_cast<int>(out.size()));
  if (made >= 0) {
    made = lame_encode_flush(probe.get(), out.data() + made, static_cast<int>(out.size()) - made);
  }
  const std::size_t size =
      made < 0 ? 0 : lame_get_lametag_frame(probe.get(), out.data(), out.size());
  if (size > 0 && size <= out.size()) {
    encoder->headerFrame_.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
  }
  const std::size_t xing = xingOffset(encoder->headerFrame_);
  if (xing == std::string::npos || encoder->headerFrame_.size() < xing + kLameTagCrc + 2) {
    return Status(StatusCode::kInvalidArgument, "LAME made no header for MP3 of these settings");
  }
  // Where the output cannot seek the header could not be completed: the stream goes without
  // it, as LAME's own does.
  if (!encoder->sink_.overwrite) return encoder;
  const std::vector<unsigned char> placeholder = encoder->header();
  if (Status written = encoder->sink_.append(placeholder.data(), placeholder.size());
      !written.ok()) {
    return written;
  }
  encoder->bytesOut_ = placeholder.size();
  encoder->frameOffsets_.push_back(static_cast<std::uint32_t>(placeholder.size()));
  return encoder;
}

std::vector<unsigned char> Mp3Encoder::header() const {
  std::vector<unsigned char> frame = headerFrame_;
  const std::size_t xing = xingOffset(frame);
  const std::uint64_t samples = framesOut_ * frameSamples_;
  const std::uint64_t padding = samples > totalSamples_ + static_cast<std::uint64_t>(delay_)
                                    ? samples - totalSamples_ - static_cast<std::uint64_t>(delay_)
                                    : 0;
  const std::uint32_t bytes = static_cast<std::uint32_t>(bytesOut_);
  putBig(&frame[xing + kXingFrames], static_cast<std::uint32_t>(framesOut_), 4);
  putBig(&frame[xing + kXingBytes], bytes, 4);
  // The seek table: for each hundredth of the stream, where its frame starts, in 256ths of the
  // stream's bytes.
  for (std::size_t i = 0; i < 100; ++i) {
    std::uint64_t at = 0;
    if (framesOut_ > 0 && !frameOffsets_.empty()) {
      const std::size_t frame = static_cast<std::size_t>(framesOut_ * i / 100);
      at = frameOffsets_[std::min(frame / kOffsetStep, frameOffsets_.size() - 1)];
    }
    frame[xing + kXingToc + i] =
        static_cast<unsigned char>(bytes == 0 ? 0 : std::min<std::uint64_t>(255, at * 256 / bytes));
  }
  const std::uint32_t delayAndPadding =
      static_cast<std::uint32_t>(std::min(delay_, 0xfff)) << 12 |
      static_cast<std::uint32_t>(std::min<std::uint64_t>(padding, 0xfff));
  putBig(&frame[xing + kLameDelay], delayAndPadding, 3);
  putBig(&frame[xing + kLameMusicLength], bytes, 4);
  putBig(&frame[xing + kLameMusicCrc], musicCrc_, 2);
  putBig(&frame[xing + kLameTagCrc], crc16(0, frame.data(), xing + kLameTagCrc), 2);
  return frame;
}

void Mp3Encoder::encode(Segment& segment) const {
  LamePtr lame = makeEncoder(channels_, rate_, vbrQuality_, false);
  if (lame == nullptr) {
    segment.error = "LAME cannot start an encoder";
    return;
  }
  const std::size_t frames = segment.samples.size() / static_cast<std::size_t>(channels_);
  std::vector<float> left(frames);
  std::vector<float> right(channels_ == 2 ? frames : 0);
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = segment.samples[i * channels_];
    if (channels_ == 2) right[i] = segment.samples[i * 2 + 1];
  }
  segment.samples = {};
  // LAME's own bound for what it may give back for `frames` samples.
  segment.bytes.resize(frames + frames / 4 + 2 * 7200);
  int made = lame_encode_buffer_ieee_float(
      lame.get(), left.data(), channels_ == 2 ? right.data() : left.data(),
      static_cast<int>(frames), segment.bytes.data(), static_cast<int>(segment.bytes.size()));
  if (made >= 0 && segment.last) {
    const int flushed = lame_encode_flush(lame.get(), segment.bytes.data() + made,
                                          static_cast<int>(segment.bytes.size()) - made);
    made = flushed < 0 ? flushed : made + flushed;
  }
  if (made < 0) {
    segment.error = "LAME failed (" + std::to_string(made) + ")";
    return;
  }
  segment.bytes.resize(static_cast<std::size_t>(made));
}

Status Mp3Encoder::write(const float* frames, std::size_t count) {
  totalSamples_ += count;
  return segments_.write(frames, count);
}

Status Mp3Encoder::append(const unsigned char* frame, std::size_t size) {
  if (Status written = sink_.append(frame, size); !written.ok()) return written;
  musicCrc_ = crc16(musicCrc_, frame, size);
  bytesOut_ += size;
  if (++framesOut_ % kOffsetStep == 0) {
    frameOffsets_.push_back(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(bytesOut_, 0xffffffff)));
  }
  return {};
}

Status Mp3Encoder::take(std::unique_ptr<Segment> segment) {
  std::uint64_t index = segment->start / frameSamples_;
  const std::vector<unsigned char>& bytes = segment->bytes;
  for (std::size_t at = 0; at < bytes.size(); ++index) {
    const std::size_t size = bytes.size() - at >= 4 ? frameLength(&bytes[at]) : 0;
    if (size == 0 || size > bytes.size() - at) {
      return Status(StatusCode::kInternal, "LAME made something that is no MP3 frame");
    }
    if (index > framesOut_) {
      return Status(StatusCode::kInternal,
                    "an MP3 segment does not reach back to the end of the one before it");
    }
    if (index == framesOut_) {
      if (Status appended = append(&bytes[at], size); !appended.ok()) return appended;
    }
    at += size;
  }
  return {};
}

Status Mp3Encoder::finish() {
  if (Status finished = segments_.finish(); !finished.ok()) return finished;
  if (!sink_.overwrite) return {};
  const std::vector<unsigned char> frame = header();
  return sink_.overwrite(0, frame.data(), frame.size());
}

}  // namespace zqv::audio

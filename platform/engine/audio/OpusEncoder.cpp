/*
 * Encodes float samples to Opus and wraps the packets in Ogg pages. create() writes both headers
 * before any audio and stores the lookahead that encode() and take() need. write() and finish()
 * work through segments_, which calls encode() to turn a segment into packets and take() to put
 * those into pages. encode() is const and keeps its encoder and buffers local, so segments can be
 * encoded side by side; the Ogg state is left to the other methods.
 */
#include "engine/audio/OpusEncoder.h"

#include <ogg/ogg.h>
#include <opus.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/audio/AudioFile.h"

namespace zqv::audio {
namespace {

constexpr int kMaxPacket = 4000;

// Appends the low `bytes` bytes of `value`, lowest first: 48000 (0xBB80) in four bytes becomes 80
// BB 00 00.
void putLittle(std::vector<unsigned char>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

struct EncoderDeleter {
  void operator()(::OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
using EncoderPtr = std::unique_ptr<::OpusEncoder, EncoderDeleter>;

// A libopus encoder set up as every segment's is, or null with `error` set.
EncoderPtr makeEncoder(int channels, int rate, int bitRate, int complexity, int* error) {
  EncoderPtr encoder(opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, error));
  if (encoder == nullptr || *error != OPUS_OK) return nullptr;
  // The chain stops at the first setting refused, with its code left in *error for the caller's
  // message.
  if ((*error = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(bitRate))) != OPUS_OK ||
      (*error = opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(complexity))) != OPUS_OK ||
      (*error = opus_encoder_ctl(encoder.get(), OPUS_SET_VBR(kOpusVariableBitRate))) != OPUS_OK) {
    return nullptr;
  }
  return encoder;
}

}  // namespace

// At 24000 Hz a frame is 24000 * 20 / 1000 = 480 samples of a channel. Both callbacks hold `this`,
// so the object must stay at one address.
OggOpusEncoder::OggOpusEncoder(int channels, int rate, int bitRate, int complexity,
                               std::size_t threads, EncodedSink sink)
    : channels_(channels),
      rate_(rate),
      bitRate_(bitRate),
      complexity_(complexity),
      frameSamples_(static_cast<std::size_t>(rate) * kFrameMs / 1000),
      sink_(std::move(sink)),
      segments_(
          static_cast<std::size_t>(channels), frameSamples_ * kFramesPerSegment,
          frameSamples_ * kPrerollFrames, threads, [this](Segment& segment) { encode(segment); },
          [this](std::unique_ptr<Segment> segment) { return take(std::move(segment)); }) {}

// encode() does not touch ogg_, so it can be cleared here although segments_ is destroyed only
// afterwards.
OggOpusEncoder::~OggOpusEncoder() { ogg_stream_clear(&ogg_); }

StatusOr<std::unique_ptr<OggOpusEncoder>> OggOpusEncoder::create(int channels, int rate,
                                                                 int bitRate, int complexity,
                                                                 std::size_t threads,
                                                                 EncodedSink sink) {
  std::random_device seed;
  std::unique_ptr<OggOpusEncoder> encoder(
      new OggOpusEncoder(channels, rate, bitRate, complexity, threads, std::move(sink)));
  ogg_stream_init(&encoder->ogg_, static_cast<int>(seed() & 0x7fffffff));
  int failure = OPUS_OK;
  // Made only to test the settings and read the lookahead; the segments' encoders get the same
  // settings.
  EncoderPtr probe = makeEncoder(channels, rate, bitRate, complexity, &failure);
  opus_int32 lookahead = 0;
  if (probe != nullptr) failure = opus_encoder_ctl(probe.get(), OPUS_GET_LOOKAHEAD(&lookahead));
  if (probe == nullptr || failure != OPUS_OK) {
    return Status(StatusCode::kInvalidArgument,
                  std::string("libopus cannot encode these samples: ") + opus_strerror(failure));
  }
  encoder->lookahead_ = lookahead;
  // The identification header (pre-skip at 48 kHz, channel mapping family 0) and the comment
  // header with libopus's version and no comments, each on a page of its own.
  std::vector<unsigned char> head = {'O', 'p', 'u', 's', 'H',
                                     'e', 'a', 'd', 1,   static_cast<unsigned char>(channels)};
  // The lookahead counts samples at `rate`: 156 at 24000 Hz would become a pre-skip of 312.
  putLittle(head, static_cast<std::uint32_t>(lookahead * (48000 / rate)), 2);
  putLittle(head, static_cast<std::uint32_t>(rate), 4);
  putLittle(head, 0, 2);
  head.push_back(0);
  const char* vendor = opus_get_version_string();
  std::vector<unsigned char> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  putLittle(tags, static_cast<std::uint32_t>(std::strlen(vendor)), 4);
  tags.insert(tags.end(), vendor, vendor + std::strlen(vendor));
  putLittle(tags, 0, 4);
  for (std::vector<unsigned char>* header : {&head, &tags}) {
    ogg_packet packet{};
    packet.packet = header->data();
    packet.bytes = static_cast<long>(header->size());
    packet.b_o_s = header == &head;
    packet.packetno = encoder->packetNumber_++;
    ogg_stream_packetin(&encoder->ogg_, &packet);
    if (Status written = encoder->writePages(true); !written.ok()) return written;
  }
  return encoder;
}

// With `flush` set, everything queued goes out, even a page that is not full. The fill of 255 *
// 255 bytes keeps a second of packets together where a plain flush would begin a new page after
// about 4 KB; a page holds at most 255 length values, so large packets can still need several
// rounds.
Status OggOpusEncoder::writePages(bool flush) {
  ogg_page page;
  while (flush ? ogg_stream_flush_fill(&ogg_, &page, 255 * 255)
               : ogg_stream_pageout(&ogg_, &page)) {
    Status written = sink_.append(page.header, static_cast<std::size_t>(page.header_len));
    if (written.ok()) written = sink_.append(page.body, static_cast<std::size_t>(page.body_len));
    if (!written.ok()) return written;
  }
  return {};
}

// Leaves a failure in segment.error, as it returns nothing. The last segment's packet count is
// rounded up: at 24000 Hz with a lookahead of 156, 1000 own samples give (1000 + 156 + 479) / 480
// = 3 packets.
void OggOpusEncoder::encode(Segment& segment) const {
  int failure = OPUS_OK;
  EncoderPtr encoder = makeEncoder(channels_, rate_, bitRate_, complexity_, &failure);
  if (encoder == nullptr) {
    segment.error = std::string("libopus cannot start an encoder: ") + opus_strerror(failure);
    return;
  }
  // The last segment goes on with silence until the encoder's lookahead is out too.
  const std::size_t own =
      segment.last
          ? (segment.ownSamples + static_cast<std::size_t>(lookahead_) + frameSamples_ - 1) /
                frameSamples_
          : segment.ownSamples / frameSamples_;
  const std::size_t perFrame = frameSamples_ * static_cast<std::size_t>(channels_);
  std::vector<float> frame(perFrame);
  unsigned char packet[kMaxPacket];
  const std::size_t preroll = segment.preroll / frameSamples_;
  for (std::size_t k = 0; k < preroll + own; ++k) {
    const std::size_t from = k * perFrame;
    const std::size_t have =
        from < segment.samples.size() ? std::min(perFrame, segment.samples.size() - from) : 0;
    std::copy_n(segment.samples.data() + from, have, frame.data());
    // `frame` is reused, so the rest must be cleared or a short frame would end in samples of the
    // one before.
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(have), frame.end(), 0.0f);
    const opus_int32 n = opus_encode_float(encoder.get(), frame.data(),
                                           static_cast<int>(frameSamples_), packet, kMaxPacket);
    if (n < 0) {
      segment.error = std::string("libopus failed: ") + opus_strerror(n);
      return;
    }
    // Pre-roll frames must still be encoded, since that is what moves the encoder's state; only
    // their packets are dropped.
    if (k < preroll) continue;
    segment.bytes.insert(segment.bytes.end(), packet, packet + n);
    segment.sizes.push_back(static_cast<std::size_t>(n));
  }
  segment.samples = {};
}

Status OggOpusEncoder::write(const float* frames, std::size_t count) {
  totalSamples_ += count;
  return segments_.write(frames, count);
}

Status OggOpusEncoder::take(std::unique_ptr<Segment> segment) {
  const std::uint64_t perPacket = frameSamples_ * static_cast<std::uint64_t>(48000 / rate_);
  std::size_t at = 0;
  for (std::size_t i = 0; i < segment->sizes.size(); ++i) {
    const bool end = segment->last && i + 1 == segment->sizes.size();
    // Each packet adds 960, its 20 ms at 48 kHz, whatever the rate. The last one is cut short
    // instead: 1000 samples at 24000 Hz with a lookahead of 156 end at 1156 * 2 = 2312, not 2880,
    // and less the pre-skip of 312 that leaves 2000, the 1000 samples given.
    granule_ += perPacket;
    ogg_packet packet{};
    packet.packet = segment->bytes.data() + at;
    packet.bytes = static_cast<long>(segment->sizes[i]);
    packet.e_o_s = end;
    // The last page's position ends the audio where the samples given end.
    packet.granulepos = static_cast<ogg_int64_t>(
        end ? static_cast<std::uint64_t>(lookahead_ + totalSamples_) * (48000 / rate_)
            : granule_);
    packet.packetno = packetNumber_++;
    at += segment->sizes[i];
    // libogg copies the packet's data, so the segment may be freed when this method returns.
    ogg_stream_packetin(&ogg_, &packet);
    // A page a second, as libsndfile writes them.
    if (++packetsInPage_ == 1000 / kFrameMs || end) {
      // The count of 50 packets carries on from one segment to the next, so pages need not end
      // where segments do.
      packetsInPage_ = 0;
      if (Status written = writePages(true); !written.ok()) return written;
    }
  }
  return {};
}

Status OggOpusEncoder::finish() { return segments_.finish(); }

}  // namespace zqv::audio

#include "engine/audio/VorbisEncoder.h"

#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <random>

namespace zqv::audio {
namespace {

// Samples a channel given to libvorbis at a time.
constexpr std::size_t kChunk = 1024;

}  // namespace

// A libvorbis encoder set up as every segment's is.
struct VorbisEncoder::Encoder {
  vorbis_info info{};
  vorbis_dsp_state dsp{};
  vorbis_block block{};
  bool ready = false;

  Encoder(int channels, int rate, double quality) {
    vorbis_info_init(&info);
    if (vorbis_encode_init_vbr(&info, channels, rate, static_cast<float>(quality)) != 0) return;
    if (vorbis_analysis_init(&dsp, &info) != 0) return;
    vorbis_block_init(&dsp, &block);
    ready = true;
  }
  ~Encoder() {
    if (ready) {
      vorbis_block_clear(&block);
      vorbis_dsp_clear(&dsp);
    }
    vorbis_info_clear(&info);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
};

VorbisEncoder::Segment::Segment() = default;
VorbisEncoder::Segment::~Segment() = default;

VorbisEncoder::VorbisEncoder(int channels, int rate, double quality, std::size_t threads,
                             EncodedSink sink)
    : channels_(channels),
      rate_(rate),
      quality_(quality),
      sink_(std::move(sink)),
      segments_(
          static_cast<std::size_t>(channels), kSegmentSamples, kPrerollSamples, threads,
          [this](Segment& segment) { encode(segment); },
          [this](std::unique_ptr<Segment> segment) { return take(std::move(segment)); }) {}

VorbisEncoder::~VorbisEncoder() { ogg_stream_clear(&ogg_); }

StatusOr<std::unique_ptr<VorbisEncoder>> VorbisEncoder::create(int channels, int rate,
                                                               double quality, std::size_t threads,
                                                               EncodedSink sink) {
  std::random_device seed;
  std::unique_ptr<VorbisEncoder> encoder(
      new VorbisEncoder(channels, rate, quality, threads, std::move(sink)));
  ogg_stream_init(&encoder->ogg_, static_cast<int>(seed() & 0x7fffffff));
  Encoder probe(channels, rate, quality);
  if (!probe.ready) {
    return Status(StatusCode::kInvalidArgument,
                  "libvorbis cannot encode " + std::to_string(channels) + " channels at " +
                      std::to_string(rate) + " Hz at the quality " + std::to_string(quality));
  }
  // The identification header on a page of its own, the comment and setup headers on the
  // pages after it.
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  ogg_packet headers[3];
  const int made =
      vorbis_analysis_headerout(&probe.dsp, &comment, &headers[0], &headers[1], &headers[2]);
  Status written;
  for (int i = 0; i < 3 && made == 0 && written.ok(); ++i) {
    headers[i].packetno = encoder->packetNumber_++;
    ogg_stream_packetin(&encoder->ogg_, &headers[i]);
    if (i == 0 || i == 2) written = encoder->writePages(true);
  }
  vorbis_comment_clear(&comment);
  if (made != 0) {
    return Status(StatusCode::kInvalidArgument, "libvorbis cannot make the stream's headers");
  }
  if (!written.ok()) return written;
  return encoder;
}

Status VorbisEncoder::writePages(bool flush) {
  ogg_page page;
  while (flush ? ogg_stream_flush(&ogg_, &page) : ogg_stream_pageout(&ogg_, &page)) {
    Status written = sink_.append(page.header, static_cast<std::size_t>(page.header_len));
    if (written.ok()) written = sink_.append(page.body, static_cast<std::size_t>(page.body_len));
    if (!written.ok()) return written;
  }
  return {};
}

void VorbisEncoder::feed(Segment& segment, const float* frames, std::size_t count, bool end) const {
  Encoder& encoder = *segment.encoder;
  const std::size_t perFrame = static_cast<std::size_t>(channels_);
  auto collect = [&] {
    while (vorbis_analysis_blockout(&encoder.dsp, &encoder.block) == 1) {
      vorbis_analysis(&encoder.block, nullptr);
      vorbis_bitrate_addblock(&encoder.block);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&encoder.dsp, &packet) == 1) {
        Packet out;
        out.bytes.assign(packet.packet, packet.packet + packet.bytes);
        out.end = packet.granulepos + static_cast<std::int64_t>(segment.origin);
        segment.packets.push_back(std::move(out));
      }
    }
  };
  for (std::size_t done = 0; done < count; done += kChunk) {
    const std::size_t n = std::min(kChunk, count - done);
    float** buffer = vorbis_analysis_buffer(&encoder.dsp, static_cast<int>(n));
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < perFrame; ++c) buffer[c][i] = frames[(done + i) * perFrame + c];
    }
    vorbis_analysis_wrote(&encoder.dsp, static_cast<int>(n));
    collect();
  }
  if (end) {
    vorbis_analysis_wrote(&encoder.dsp, 0);
    collect();
  }
}

void VorbisEncoder::encode(Segment& segment) const {
  segment.encoder = std::make_unique<Encoder>(channels_, rate_, quality_);
  segment.origin = segment.start;
  if (!segment.encoder->ready) {
    segment.error = "libvorbis cannot start an encoder";
    return;
  }
  // Only the last segment ends its encoder's stream: the others' last blocks wait for the
  // samples after them, which the next segment's encoder has.
  feed(segment, segment.samples.data(),
       segment.samples.size() / static_cast<std::size_t>(channels_), segment.last);
}

Status VorbisEncoder::write(const float* frames, std::size_t count) {
  return segments_.write(frames, count);
}

void VorbisEncoder::join(Segment& next) {
  std::vector<Packet>& held = held_->packets;
  std::vector<Packet>& later = next.packets;
  // Whether the two encoders have settled on the same state by the end of the earlier one's
  // packets: its last packets, with at least kSettledSamples of sound among them, are the later
  // one's at the same positions, byte for byte. Packets alike here and there are not enough:
  // in a silence both make the same packets whatever they heard before it. Sets the join (`p` of
  // the earlier's, `q` of the later's) at its last packet.
  auto settled = [&](std::size_t* p, std::size_t* q) {
    if (held.size() <= held_->emitted) return false;
    const std::int64_t last = held.back().end;
    auto match =
        std::lower_bound(later.begin(), later.end(), last,
                         [](const Packet& packet, std::int64_t end) { return packet.end < end; });
    // The last segment keeps at least its last packet, which ends the stream.
    if (match == later.end() || match->end != last || match + 1 == later.end()) return false;
    std::size_t i = held.size() - 1;
    std::size_t j = static_cast<std::size_t>(match - later.begin());
    *p = i;
    *q = j;
    std::int64_t sounding = 0;  // of the packets alike, those that code some sound
    while (held[i].end == later[j].end && held[i].bytes == later[j].bytes) {
      if (i == held_->emitted || j == 0) return false;
      if (held[i].bytes.size() > kSilentPacketBytes) sounding += held[i].end - held[i - 1].end;
      if (sounding >= static_cast<std::int64_t>(kSettledSamples)) return true;
      --i;
      --j;
    }
    return false;
  };
  std::size_t p = 0;
  std::size_t q = 0;
  bool found = settled(&p, &q);
  // The earlier encoder goes on through the later segment's own samples, a block at a time.
  const std::size_t perFrame = static_cast<std::size_t>(channels_);
  std::size_t at =
      static_cast<std::size_t>(held_->start + held_->preroll + held_->ownSamples - next.start);
  const std::size_t frames = next.samples.size() / perFrame;
  while (!found && at < frames) {
    const std::size_t n = std::min<std::size_t>(2048, frames - at);
    feed(*held_, next.samples.data() + at * perFrame, n, next.last && at + n == frames);
    at += n;
    found = settled(&p, &q);
  }
  if (!found) {
    // The earlier encoder made the whole of the later segment: its packets stand for the
    // later segment's, and it goes on as the later segment's encoder.
    std::vector<Packet> rest(
        std::make_move_iterator(held.begin() + static_cast<std::ptrdiff_t>(held_->emitted)),
        std::make_move_iterator(held.end()));
    held.resize(held_->emitted);
    later = std::move(rest);
    next.encoder = std::move(held_->encoder);
    next.origin = held_->origin;
    return;
  }
  held.resize(p + 1);
  later.erase(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(q + 1));
}

Status VorbisEncoder::emit(std::size_t upTo, bool last) {
  std::vector<Packet>& packets = held_->packets;
  for (; held_->emitted < upTo; ++held_->emitted) {
    Packet& each = packets[held_->emitted];
    ogg_packet packet{};
    packet.packet = each.bytes.data();
    packet.bytes = static_cast<long>(each.bytes.size());
    packet.granulepos = each.end;
    packet.e_o_s = last && held_->emitted + 1 == packets.size();
    packet.packetno = packetNumber_++;
    ogg_stream_packetin(&ogg_, &packet);
    if (Status written = writePages(false); !written.ok()) return written;
    each.bytes = {};
  }
  return last ? writePages(true) : Status();
}

Status VorbisEncoder::take(std::unique_ptr<Segment> segment) {
  if (held_ != nullptr) {
    join(*segment);
    if (Status emitted = emit(held_->packets.size(), false); !emitted.ok()) return emitted;
  }
  segment->samples = {};
  held_ = std::move(segment);
  // The packets before where the next segment's encoder starts are never dropped by a join:
  // into pages with them now (all of them, at the end of the stream).
  std::size_t before = held_->emitted;
  while (
      before < held_->packets.size() &&
      (held_->last || held_->packets[before].end < static_cast<std::int64_t>(held_->nextStart))) {
    ++before;
  }
  return emit(before, held_->last);
}

Status VorbisEncoder::finish() { return segments_.finish(); }

}  // namespace zqv::audio

// The encoders that work on several threads against one encoder of their library given the
// same samples. FLAC: the files are the same bytes, however the samples arrive and on however
// many threads, so they decode to exactly the samples given. Opus: the decoded audio is the
// one encoder's within the codec's own noise, also at the joins of the segments. Ogg Vorbis and
// MP3: the files decode as one encoder's of the whole stream, of the same length.
#include <FLAC/stream_encoder.h>
#include <gtest/gtest.h>
#include <lame/lame.h>
#include <ogg/ogg.h>
#include <opus.h>
#include <sndfile.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "AudioTestSupport.h"
#include "engine/audio/AudioFile.h"
#include "engine/audio/FlacEncoder.h"
#include "engine/audio/Mp3Encoder.h"
#include "engine/audio/OpusEncoder.h"
#include "engine/audio/VorbisEncoder.h"

namespace zqv::audio {
namespace {

constexpr int kRate = 22050;

// Something like speech for the encoder: voiced stretches of changing pitch and loudness, some
// noise, and silences, which FLAC codes as constant subframes.
std::vector<std::int16_t> speechLike(std::size_t frames, int channels) {
  std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
  std::uint32_t random = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const bool silent = (i / 20000) % 5 == 4;
    random = random * 1664525 + 1013904223;
    const double noise = (static_cast<double>(random >> 16) / 65536.0 - 0.5) * 0.02;
    const double pitch = 110 + 40 * std::sin(t * 1.3);
    const double voiced = (0.3 + 0.2 * std::sin(t * 7)) * std::sin(2 * M_PI * pitch * t) +
                          0.1 * std::sin(2 * M_PI * 3 * pitch * t);
    for (int c = 0; c < channels; ++c) {
      const double value = silent ? 0.0 : voiced * (c == 0 ? 1.0 : 0.7) + noise;
      out[i * channels + c] = static_cast<std::int16_t>(std::lround(value * 32767));
    }
  }
  return out;
}

// A file in memory that libFLAC can seek in.
struct MemoryFile {
  std::vector<unsigned char> bytes;
  std::size_t at = 0;
  void put(const unsigned char* data, std::size_t size) {
    if (bytes.size() < at + size) bytes.resize(at + size);
    std::memcpy(bytes.data() + at, data, size);
    at += size;
  }
};

// What one libFLAC encoder at `level` makes of the samples.
std::vector<unsigned char> oneEncoder(const std::vector<std::int16_t>& samples, int channels,
                                      int level) {
  FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(encoder, static_cast<uint32_t>(channels));
  FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
  FLAC__stream_encoder_set_sample_rate(encoder, kRate);
  FLAC__stream_encoder_set_compression_level(encoder, static_cast<uint32_t>(level));
  MemoryFile file;
  auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t,
                  uint32_t, void* context) {
    static_cast<MemoryFile*>(context)->put(buffer, bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  };
  auto seek = [](const FLAC__StreamEncoder*, FLAC__uint64 offset, void* context) {
    static_cast<MemoryFile*>(context)->at = static_cast<std::size_t>(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  };
  auto tell = [](const FLAC__StreamEncoder*, FLAC__uint64* offset, void* context) {
    *offset = static_cast<MemoryFile*>(context)->at;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  };
  EXPECT_EQ(FLAC__stream_encoder_init_stream(encoder, write, seek, tell, nullptr, &file),
            FLAC__STREAM_ENCODER_INIT_STATUS_OK);
  std::vector<FLAC__int32> wide(samples.begin(), samples.end());
  if (!wide.empty()) {
    EXPECT_TRUE(FLAC__stream_encoder_process_interleaved(
        encoder, wide.data(), static_cast<uint32_t>(wide.size() / channels)));
  }
  EXPECT_TRUE(FLAC__stream_encoder_finish(encoder));
  FLAC__stream_encoder_delete(encoder);
  return file.bytes;
}

// A sink into `file`, which can seek where `seekable`.
EncodedSink memorySink(MemoryFile& file, bool seekable) {
  EncodedSink sink;
  sink.append = [&file](const unsigned char* bytes, std::size_t size) {
    file.at = file.bytes.size();
    file.put(bytes, size);
    return Status();
  };
  if (seekable) {
    sink.overwrite = [&file](std::uint64_t offset, const unsigned char* bytes, std::size_t size) {
      file.at = static_cast<std::size_t>(offset);
      file.put(bytes, size);
      return Status();
    };
  }
  return sink;
}

// What FlacEncoder makes of them on `threads` threads, given `chunk` frames at a time; the
// header is completed where `seekable`.
std::vector<unsigned char> parallel(const std::vector<std::int16_t>& samples, int channels,
                                    std::size_t threads, std::size_t chunk, bool seekable) {
  MemoryFile file;
  EncodedSink sink = memorySink(file, seekable);
  auto made = FlacEncoder::create(channels, kRate, kFlacCompressionLevel, threads, std::move(sink));
  EXPECT_TRUE(made.ok()) << made.status().message();
  if (!made.ok()) return {};
  FlacEncoder& encoder = **made;
  const std::size_t frames = samples.size() / channels;
  for (std::size_t done = 0; done < frames; done += chunk) {
    const std::size_t n = std::min(chunk, frames - done);
    Status written = encoder.write(samples.data() + done * channels, n);
    EXPECT_TRUE(written.ok()) << written.message();
  }
  Status finished = encoder.finish();
  EXPECT_TRUE(finished.ok()) << finished.message();
  return file.bytes;
}

struct Case {
  const char* what;
  int channels;
  std::size_t frames;
};

TEST(FlacEncoder, EveryThreadCountAndChunkingMakesTheBytesOfOneLibflacEncoder) {
  const std::size_t segment = 4096 * FlacEncoder::kBlocksPerSegment;
  const Case cases[] = {
      {"no samples", 1, 0},
      {"one sample", 1, 1},
      {"less than a block", 1, 4095},
      {"exactly one segment", 1, segment},
      {"a segment and one sample", 1, segment + 1},
      {"stereo over several segments", 2, 5 * segment + 777},
      // Frame numbers from 128 on take two bytes, from 2048 on three: headers grow as the
      // frames are renumbered.
      {"frame numbers of one to three bytes", 1, 2100 * 4096 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::int16_t> samples = speechLike(c.frames, c.channels);
    const std::vector<unsigned char> expected =
        oneEncoder(samples, c.channels, kFlacCompressionLevel);
    ASSERT_FALSE(expected.empty());
    for (std::size_t threads : {std::size_t(1), std::size_t(8)}) {
      for (std::size_t chunk : {std::size_t(1000), std::size_t(4099), std::size_t(1) << 20}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", chunks of " + std::to_string(chunk));
        EXPECT_TRUE(parallel(samples, c.channels, threads, chunk, true) == expected);
      }
    }
  }
}

TEST(FlacEncoder, AStreamKeepsItsLengthAndChecksumUnknownAndItsFramesTheSame) {
  const std::vector<std::int16_t> samples = speechLike(300000, 1);
  const std::vector<unsigned char> expected = oneEncoder(samples, 1, kFlacCompressionLevel);
  const std::vector<unsigned char> streamed = parallel(samples, 1, 4, 5000, false);
  ASSERT_EQ(streamed.size(), expected.size());
  // STREAMINFO is bytes 8 to 42: the block sizes, then the frame sizes, rate, channels and bit
  // depth, total samples and MD5.
  EXPECT_TRUE(std::equal(streamed.begin(), streamed.begin() + 12, expected.begin()));
  EXPECT_TRUE(std::all_of(streamed.begin() + 12, streamed.begin() + 18,
                          [](unsigned char b) { return b == 0; }));
  const std::size_t lengthsAt = 18 + 3;  // after the rate's 20 bits, channels and bit depth
  EXPECT_EQ(streamed[lengthsAt] & 0x0f, 0);
  EXPECT_TRUE(std::all_of(streamed.begin() + lengthsAt + 1, streamed.begin() + 42,
                          [](unsigned char b) { return b == 0; }));
  EXPECT_TRUE(std::equal(streamed.begin() + 42, streamed.end(), expected.begin() + 42));
}

// Through the file writer: what libsndfile and the flac program read back is what was written,
// also for a render stopped before its first sample.
TEST(FlacEncoder, FilesReadBackExactlyAndPassTheFlacProgramsTest) {
  test::TempFolder folder;
  const bool haveFlac = test::runCommand("command -v flac").status == 0;
  for (std::size_t frames : {std::size_t(0), std::size_t(400000)}) {
    SCOPED_TRACE(frames);
    const std::string path = folder / ("speech" + std::to_string(frames) + ".flac");
    const std::vector<std::int16_t> samples = speechLike(frames, 1);
    auto made = AudioFileWriter::create(path, FileFormat::kFlac, kRate);
    ASSERT_TRUE(made.ok()) << made.status().message();
    ASSERT_TRUE((*made)->write(samples.data(), samples.size()));
    ASSERT_TRUE((*made)->finish().ok());
    // A render finished before its first sample leaves one frame of silence: a FLAC file of no
    // frames says that its length is unknown.
    const std::vector<std::int16_t> expected = frames > 0 ? samples : std::vector<std::int16_t>{0};
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(expected.size()));
    std::vector<std::int16_t> back(expected.size() + 16);
    back.resize(static_cast<std::size_t>(
        sf_readf_short(file, back.data(), static_cast<sf_count_t>(back.size()))));
    EXPECT_TRUE(back == expected);
    sf_close(file);
    if (haveFlac) {
      const auto checked = test::runCommand("flac -s -t '" + path + "' 2>&1");
      EXPECT_EQ(checked.status, 0) << checked.output;
    }
  }
}

// Ogg Opus: the packets of a stream, its pre-skip and the position its last page ends at.
struct OpusStream {
  std::vector<std::vector<unsigned char>> packets;  // the audio's, after the two headers
  int preSkip = -1;
  std::int64_t end = -1;
};

OpusStream readOpus(const std::vector<unsigned char>& bytes) {
  OpusStream stream;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  ogg_stream_state ogg;
  bool started = false;
  ogg_page page;
  std::size_t headers = 0;
  while (ogg_sync_pageout(&sync, &page) == 1) {
    if (!started) {
      ogg_stream_init(&ogg, ogg_page_serialno(&page));
      started = true;
    }
    ogg_stream_pagein(&ogg, &page);
    if (ogg_page_eos(&page)) stream.end = ogg_page_granulepos(&page);
    ogg_packet packet;
    while (ogg_stream_packetout(&ogg, &packet) == 1) {
      if (headers++ == 0) {
        stream.preSkip = packet.packet[10] | packet.packet[11] << 8;
      } else if (headers > 2) {
        stream.packets.emplace_back(packet.packet, packet.packet + packet.bytes);
      }
    }
  }
  if (started) ogg_stream_clear(&ogg);
  ogg_sync_clear(&sync);
  return stream;
}

// The packets one libopus encoder makes of the whole stream, in frames of 20 ms, the last
// frames silence until its lookahead is out.
OpusStream oneOpusEncoder(const std::vector<float>& samples, int channels, int rate, int bitRate) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitRate));
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(kOpusComplexity));
  opus_encoder_ctl(encoder, OPUS_SET_VBR(kOpusVariableBitRate));
  opus_int32 lookahead = 0;
  opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
  const std::size_t frame = static_cast<std::size_t>(rate) / 50;
  const std::size_t frames = samples.size() / channels;
  std::vector<float> padded(samples);
  const std::size_t packets = (frames + lookahead + frame - 1) / frame;
  padded.resize(packets * frame * channels, 0.0f);
  OpusStream stream;
  stream.preSkip = lookahead * (48000 / rate);
  stream.end = static_cast<std::int64_t>((frames + lookahead) * (48000 / rate));
  unsigned char packet[4000];
  for (std::size_t k = 0; k < packets; ++k) {
    const int n = opus_encode_float(encoder, padded.data() + k * frame * channels,
                                    static_cast<int>(frame), packet, sizeof packet);
    EXPECT_GT(n, 0);
    stream.packets.emplace_back(packet, packet + std::max(n, 0));
  }
  opus_encoder_destroy(encoder);
  return stream;
}

// The audio a stream decodes to at `rate`, without the pre-skip, ending where the stream says.
std::vector<float> decodeOpus(const OpusStream& stream, int channels, int rate) {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(rate, channels, &error);
  std::vector<float> out;
  std::vector<float> frame(static_cast<std::size_t>(rate) * 120 / 1000 * channels);
  for (const std::vector<unsigned char>& packet : stream.packets) {
    const int n = opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                                    frame.data(), static_cast<int>(frame.size() / channels), 0);
    EXPECT_GT(n, 0);
    out.insert(out.end(), frame.begin(), frame.begin() + std::max(n, 0) * channels);
  }
  opus_decoder_destroy(decoder);
  const std::size_t skip = static_cast<std::size_t>(stream.preSkip / (48000 / rate)) * channels;
  const std::size_t end = static_cast<std::size_t>(stream.end / (48000 / rate)) * channels;
  if (end > out.size() || skip > end) return {};
  return std::vector<float>(out.begin() + skip, out.begin() + end);
}

// Signal to noise in dB of `got` against `reference` over [from, to).
double snr(const std::vector<float>& reference, const std::vector<float>& got, std::size_t from,
           std::size_t to) {
  double signal = 0;
  double noise = 0;
  for (std::size_t i = from; i < to; ++i) {
    signal += reference[i] * reference[i];
    noise += (reference[i] - got[i]) * (reference[i] - got[i]);
  }
  return noise == 0 ? 200 : 10 * std::log10(signal / noise);
}

TEST(OggOpusEncoder, SegmentsDecodeAsOneEncoderDoesWithinTheCodecsNoise) {
  constexpr int kOpusRate = 24000;
  const std::size_t segment = kOpusRate / 50 * OggOpusEncoder::kFramesPerSegment;
  struct OpusCase {
    const char* what;
    int channels;
    std::size_t frames;
  };
  const OpusCase cases[] = {
      {"no samples", 1, 0},
      {"less than a frame", 1, 100},
      {"exactly two segments", 1, 2 * segment},
      {"many segments", 1, 12 * segment + 4321},
      {"stereo", 2, 3 * segment + 17},
  };
  for (const OpusCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::int16_t> shorts = speechLike(c.frames, c.channels);
    std::vector<float> samples(shorts.size());
    for (std::size_t i = 0; i < shorts.size(); ++i) samples[i] = shorts[i] / 32768.0f;
    const int bitRate = 64000 * c.channels;
    const OpusStream one = oneOpusEncoder(samples, c.channels, kOpusRate, bitRate);
    const std::vector<float> expected = decodeOpus(one, c.channels, kOpusRate);
    ASSERT_EQ(expected.size(), samples.size());
    for (std::size_t threads : {std::size_t(1), std::size_t(8)}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      MemoryFile file;
      EncodedSink sink;
      sink.append = [&file](const unsigned char* bytes, std::size_t size) {
        file.put(bytes, size);
        return Status();
      };
      auto made = OggOpusEncoder::create(c.channels, kOpusRate, bitRate, kOpusComplexity, threads,
                                         std::move(sink));
      ASSERT_TRUE(made.ok()) << made.status().message();
      OggOpusEncoder& encoder = **made;
      for (std::size_t done = 0; done < c.frames; done += 5000) {
        const std::size_t n = std::min<std::size_t>(5000, c.frames - done);
        Status written = encoder.write(samples.data() + done * c.channels, n);
        ASSERT_TRUE(written.ok()) << written.message();
      }
      Status finished = encoder.finish();
      ASSERT_TRUE(finished.ok()) << finished.message();
      const OpusStream parallel = readOpus(file.bytes);
      EXPECT_EQ(parallel.preSkip, one.preSkip);
      EXPECT_EQ(parallel.end, one.end);
      ASSERT_EQ(parallel.packets.size(), one.packets.size());
      // The first segment is the one encoder's own.
      const std::size_t firstSegment =
          std::min(one.packets.size(), OggOpusEncoder::kFramesPerSegment);
      EXPECT_TRUE(std::equal(one.packets.begin(), one.packets.begin() + firstSegment,
                             parallel.packets.begin()));
      const std::vector<float> got = decodeOpus(parallel, c.channels, kOpusRate);
      ASSERT_EQ(got.size(), expected.size());
      if (got.empty()) continue;
      EXPECT_GE(snr(expected, got, 0, got.size()), 40.0);
      // Around every join (20 ms before it to 40 ms after, for the decoder's delay), the
      // difference against the signal's mean power: nothing like a step or a click there.
      const double power =
          std::inner_product(expected.begin(), expected.end(), expected.begin(), 0.0) /
          expected.size();
      const std::size_t window = kOpusRate / 50 * c.channels;
      for (std::size_t join = segment * c.channels; join < got.size();
           join += segment * c.channels) {
        double noise = 0;
        const std::size_t to = std::min(got.size(), join + 2 * window);
        for (std::size_t i = join - window; i < to; ++i) {
          noise += (expected[i] - got[i]) * (expected[i] - got[i]);
        }
        noise /= static_cast<double>(to - (join - window));
        EXPECT_GE(noise == 0 ? 200 : 10 * std::log10(power / noise), 40.0)
            << "at the join at " << join / c.channels;
      }
    }
  }
}

}  // namespace
}  // namespace zqv::audio

namespace zqv::audio {
namespace {

// Ogg Vorbis and MP3 in segments against one libvorbis or LAME encoder of the whole stream, and
// FLAC in segments against one libFLAC encoder: each file is written out, read back by
// libsndfile and by sox, and the decoded audio compared.

// The bytes one libvorbis encoder makes of the whole stream, as a file. It is given the samples
// 1024 frames at a time, as the segments' encoders are: libvorbis's choice of blocks depends a
// little on how much of the input it has been given.
std::vector<unsigned char> oneVorbisFile(const std::vector<float>& samples, int channels,
                                         double quality) {
  vorbis_info info;
  vorbis_info_init(&info);
  EXPECT_EQ(vorbis_encode_init_vbr(&info, channels, kRate, static_cast<float>(quality)), 0);
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_stream_state ogg;
  ogg_stream_init(&ogg, 1);
  std::vector<unsigned char> out;
  auto pages = [&](bool flush) {
    ogg_page page;
    while (flush ? ogg_stream_flush(&ogg, &page) : ogg_stream_pageout(&ogg, &page)) {
      out.insert(out.end(), page.header, page.header + page.header_len);
      out.insert(out.end(), page.body, page.body + page.body_len);
    }
  };
  ogg_packet headers[3];
  vorbis_analysis_headerout(&dsp, &comment, &headers[0], &headers[1], &headers[2]);
  for (ogg_packet& header : headers) ogg_stream_packetin(&ogg, &header);
  pages(true);
  const std::size_t frames = samples.size() / channels;
  auto collect = [&] {
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1) {
        ogg_stream_packetin(&ogg, &packet);
        pages(false);
      }
    }
  };
  for (std::size_t done = 0; done < frames; done += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, frames - done);
    float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(n));
    for (std::size_t i = 0; i < n; ++i) {
      for (int c = 0; c < channels; ++c) buffer[c][i] = samples[(done + i) * channels + c];
    }
    vorbis_analysis_wrote(&dsp, static_cast<int>(n));
    collect();
  }
  vorbis_analysis_wrote(&dsp, 0);
  collect();
  pages(true);
  ogg_stream_clear(&ogg);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return out;
}

// The bytes one LAME encoder, set up as the segments' are, makes of the whole stream, with its
// own Xing/LAME header, as a file.
std::vector<unsigned char> oneMp3File(const std::vector<float>& samples, int channels,
                                      double vbrQuality) {
  lame_global_flags* lame = lame_init();
  lame_set_in_samplerate(lame, kRate);
  lame_set_out_samplerate(lame, kRate);
  lame_set_num_channels(lame, channels);
  lame_set_mode(lame, channels == 1 ? MONO : JOINT_STEREO);
  lame_set_VBR(lame, vbr_default);
  lame_set_VBR_quality(lame, static_cast<float>(vbrQuality));
  lame_set_disable_reservoir(lame, 1);
  lame_set_write_id3tag_automatic(lame, 0);
  EXPECT_GE(lame_init_params(lame), 0);
  const std::size_t frames = samples.size() / channels;
  std::vector<float> left(frames);
  std::vector<float> right(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = samples[i * channels];
    right[i] = samples[i * channels + channels - 1];
  }
  std::vector<unsigned char> out(frames + frames / 4 + 2 * 7200);
  int made =
      lame_encode_buffer_ieee_float(lame, left.data(), right.data(), static_cast<int>(frames),
                                    out.data(), static_cast<int>(out.size()));
  EXPECT_GE(made, 0);
  made += lame_encode_flush(lame, out.data() + made, static_cast<int>(out.size()) - made);
  out.resize(static_cast<std::size_t>(made));
  std::vector<unsigned char> header(8192);
  header.resize(lame_get_lametag_frame(lame, header.data(), header.size()));
  std::copy(header.begin(), header.end(), out.begin());
  lame_close(lame);
  return out;
}

// Where each MP3 frame of a file starts, from the one after the Xing/LAME header on.
std::vector<std::vector<unsigned char>> mp3Frames(const std::vector<unsigned char>& file) {
  std::vector<std::vector<unsigned char>> frames;
  static const int kBitRates[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  for (std::size_t at = 0; at + 4 <= file.size();) {
    // MPEG-2 Layer III at 22050 Hz, which the cases use.
    const std::size_t size = static_cast<std::size_t>(72000 * kBitRates[file[at + 2] >> 4] / kRate +
                                                      ((file[at + 2] >> 1) & 1));
    if (file[at] != 0xff || size == 0 || at + size > file.size()) {
      ADD_FAILURE() << "no MP3 frame at byte " << at;
      break;
    }
    frames.emplace_back(file.begin() + at, file.begin() + at + size);
    at += size;
  }
  if (!frames.empty()) frames.erase(frames.begin());
  return frames;
}

// The interleaved samples libsndfile reads from `bytes` written to `path`.
std::vector<float> readBack(const std::vector<unsigned char>& bytes, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  SF_INFO info{};
  SNDFILE* sndfile = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(sndfile, nullptr) << path << ": " << sf_strerror(nullptr);
  if (sndfile == nullptr) return {};
  std::vector<float> out(static_cast<std::size_t>(info.frames * info.channels));
  const sf_count_t got = sf_readf_float(sndfile, out.data(), info.frames);
  EXPECT_EQ(got, info.frames);
  sf_close(sndfile);
  return out;
}

// The samples a channel that sox reads from `path`, or -1.
long long soxSamples(const std::string& path) {
  const auto result = test::runCommand("soxi -s '" + path + "' 2>&1");
  return result.status == 0 ? std::atoll(result.output.c_str()) : -1;
}

struct JoinCase {
  const char* what;
  int channels;
  std::size_t frames;
};

// Feeds `samples` to `encoder` in chunks of 5000 frames and finishes it.
template <typename Encoder, typename Sample>
void feed(Encoder& encoder, const std::vector<Sample>& samples, int channels) {
  const std::size_t frames = samples.size() / channels;
  for (std::size_t done = 0; done < frames; done += 5000) {
    const std::size_t n = std::min<std::size_t>(5000, frames - done);
    Status written = encoder.write(samples.data() + done * channels, n);
    ASSERT_TRUE(written.ok()) << written.message();
  }
  Status finished = encoder.finish();
  ASSERT_TRUE(finished.ok()) << finished.message();
}

TEST(SegmentedEncoders, DecodeAsOneEncoderOfTheWholeStreamWithoutAStepAtTheJoins) {
  const std::size_t vorbisSegment = VorbisEncoder::kSegmentSamples;
  const std::size_t mp3Segment = 576 * Mp3Encoder::kFramesPerSegment;
  const std::size_t flacSegment = 4096 * FlacEncoder::kBlocksPerSegment;
  struct Format {
    const char* name;
    std::size_t segment;
  };
  const Format formats[] = {{"ogg", vorbisSegment}, {"mp3", mp3Segment}, {"flac", flacSegment}};
  test::TempFolder folder;
  for (const Format& format : formats) {
    SCOPED_TRACE(format.name);
    const std::string name = format.name;
    const JoinCase cases[] = {
        {"one sample", 1, 1},
        {"less than a segment", 1, format.segment / 3},
        {"exactly two segments", 1, 2 * format.segment},
        {"many segments", 1, 9 * format.segment + 4321},
        {"stereo", 2, 3 * format.segment + 17},
    };
    for (const JoinCase& c : cases) {
      SCOPED_TRACE(c.what);
      const std::vector<std::int16_t> shorts = speechLike(c.frames, c.channels);
      std::vector<float> samples(shorts.size());
      for (std::size_t i = 0; i < shorts.size(); ++i) samples[i] = shorts[i] / 32768.0f;
      const double mp3Quality = (1.0 - kDefaultMp3Quality) * 10.0;
      const std::vector<unsigned char> one =
          name == "ogg"   ? oneVorbisFile(samples, c.channels, kDefaultVorbisQuality)
          : name == "mp3" ? oneMp3File(samples, c.channels, mp3Quality)
                          : oneEncoder(shorts, c.channels, kFlacCompressionLevel);
      for (std::size_t threads : {std::size_t(1), std::size_t(8)}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        MemoryFile file;
        EncodedSink sink = memorySink(file, true);
        if (name == "ogg") {
          auto encoder = VorbisEncoder::create(c.channels, kRate, kDefaultVorbisQuality, threads,
                                               std::move(sink));
          ASSERT_TRUE(encoder.ok()) << encoder.status().message();
          feed(**encoder, samples, c.channels);
        } else if (name == "mp3") {
          auto encoder =
              Mp3Encoder::create(c.channels, kRate, mp3Quality, threads, std::move(sink));
          ASSERT_TRUE(encoder.ok()) << encoder.status().message();
          feed(**encoder, samples, c.channels);
          // Without the bit reservoir the frames are the one encoder's own, and the header
          // gives the same length (frames, bytes, delay and padding) and checksum of the
          // frames.
          EXPECT_TRUE(mp3Frames(file.bytes) == mp3Frames(one));
          const std::size_t xing = c.channels == 1 ? 4 + 9 : 4 + 17;
          ASSERT_GT(file.bytes.size(), xing + 156);
          EXPECT_TRUE(std::equal(file.bytes.begin() + xing + 8, file.bytes.begin() + xing + 16,
                                 one.begin() + xing + 8));
          EXPECT_TRUE(std::equal(file.bytes.begin() + xing + 141, file.bytes.begin() + xing + 144,
                                 one.begin() + xing + 141));
          EXPECT_TRUE(std::equal(file.bytes.begin() + xing + 148, file.bytes.begin() + xing + 154,
                                 one.begin() + xing + 148));
        } else {
          auto encoder = FlacEncoder::create(c.channels, kRate, kFlacCompressionLevel, threads,
                                             std::move(sink));
          ASSERT_TRUE(encoder.ok()) << encoder.status().message();
          feed(**encoder, shorts, c.channels);
        }
        const std::string stem =
            folder / (name + std::to_string(c.frames) + "-" + std::to_string(c.channels) + "-" +
                      std::to_string(threads));
        const std::vector<float> expected = readBack(one, stem + "-one." + name);
        const std::vector<float> got = readBack(file.bytes, stem + "." + name);
        ASSERT_EQ(expected.size(), samples.size());
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(soxSamples(stem + "." + name), soxSamples(stem + "-one." + name));
        EXPECT_GE(snr(expected, got, 0, got.size()), 40.0);
        // Around every join, 50 ms either side, the difference against the signal's mean power.
        const double power =
            std::inner_product(expected.begin(), expected.end(), expected.begin(), 0.0) /
            static_cast<double>(expected.size());
        const std::size_t window = kRate / 20 * c.channels;
        for (std::size_t join = format.segment * c.channels; join < got.size();
             join += format.segment * c.channels) {
          double noise = 0;
          const std::size_t from = join - window;
          const std::size_t to = std::min(got.size(), join + window);
          for (std::size_t i = from; i < to; ++i) {
            noise += (expected[i] - got[i]) * (expected[i] - got[i]);
          }
          noise /= static_cast<double>(to - from);
          EXPECT_GE(noise == 0 ? 200 : 10 * std::log10(power / noise), 40.0)
              << "at the join at " << join / c.channels;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zqv::audio

// The encoders that work on several threads against one encoder of their library given the
// same samples. FLAC: the files are the same bytes, however the samples arrive and on however
// many threads, so they decode to exactly the samples given. Opus: the decoded audio is the
// one encoder's within the codec's own noise, also at the joins of the segments.
#include <FLAC/stream_encoder.h>
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "AudioTestSupport.h"
#include "engine/audio/AudioFile.h"
#include "engine/audio/FlacEncoder.h"
#include "engine/audio/OpusEncoder.h"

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

// What FlacEncoder makes of them on `threads` threads, given `chunk` frames at a time; the
// header is completed where `seekable`.
std::vector<unsigned char> parallel(const std::vector<std::int16_t>& samples, int channels,
                                    std::size_t threads, std::size_t chunk, bool seekable) {
  MemoryFile file;
  EncodedSink sink;
  sink.append = [&file](const unsigned char* bytes, std::size_t size) {
    file.at = file.bytes.size();
    file.put(bytes, size);
    return true;
  };
  if (seekable) {
    sink.overwrite = [&file](std::uint64_t offset, const unsigned char* bytes, std::size_t size) {
      file.at = static_cast<std::size_t>(offset);
      file.put(bytes, size);
      return true;
    };
  }
  std::string error;
  auto encoder =
      FlacEncoder::create(channels, kRate, kFlacCompressionLevel, threads, std::move(sink), &error);
  EXPECT_NE(encoder, nullptr) << error;
  if (encoder == nullptr) return {};
  const std::size_t frames = samples.size() / channels;
  for (std::size_t done = 0; done < frames; done += chunk) {
    const std::size_t n = std::min(chunk, frames - done);
    EXPECT_TRUE(encoder->write(samples.data() + done * channels, n, &error)) << error;
  }
  EXPECT_TRUE(encoder->finish(&error)) << error;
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
        return true;
      };
      std::string error;
      auto encoder = OggOpusEncoder::create(c.channels, kOpusRate, bitRate, kOpusComplexity,
                                            threads, std::move(sink), &error);
      ASSERT_NE(encoder, nullptr) << error;
      for (std::size_t done = 0; done < c.frames; done += 5000) {
        const std::size_t n = std::min<std::size_t>(5000, c.frames - done);
        ASSERT_TRUE(encoder->write(samples.data() + done * c.channels, n, &error)) << error;
      }
      ASSERT_TRUE(encoder->finish(&error)) << error;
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

// Write throughput of each audio file format (frames per second, at the engine's rate of
// 22050 Hz: divide by 22050 for the real-time factor), the codec settings that speech is
// written with (FLAC level, Vorbis quality, Opus bit rate, resampler quality: time and bytes),
// and the cost of framesPlayed(), which the event poster calls every few milliseconds.
//
// The signal is real speech, ten seconds of espeak-ng reading English, where espeak-ng can be
// run; otherwise a voice-like glide with a little noise.
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <samplerate.h>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/audio/AudioFile.h"
#include "engine/audio/AudioOutput.h"

namespace {

using zqv::audio::FileFormat;

constexpr int kRate = 22050;

// Returns an empty vector when the command fails, the file can't be opened, or it is not mono at
// kRate; signal() then makes its own sound. Nothing is resampled here, so another rate has to be
// turned down, or the speech would have the wrong speed and pitch.
std::vector<std::int16_t> espeakSpeech() {
  std::string path = std::filesystem::temp_directory_path() / "zqv-audio-bench-speech.wav";
  std::string command =
      "espeak-ng -v en-us -w '" + path +
      "' 'The quick brown fox jumps over the lazy dog. It was a bright cold day in April, and "
      "the clocks were striking thirteen. Speech is what this program writes, sentence after "
      "sentence, into files of every kind.' 2>/dev/null";
  std::vector<std::int16_t> samples;
  if (std::system(command.c_str()) != 0) return samples;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file != nullptr && info.samplerate == kRate && info.channels == 1) {
    samples.resize(static_cast<std::size_t>(info.frames));
    // The header's frame count sizes the buffer; the count really read then trims it, so no silent
    // tail is left if the file is shorter than it claims.
    samples.resize(static_cast<std::size_t>(
        sf_readf_short(file, samples.data(), static_cast<sf_count_t>(samples.size()))));
  }
  if (file != nullptr) sf_close(file);
  std::filesystem::remove(path);
  return samples;
}

// Ten seconds of speech.
const std::vector<std::int16_t>& signal() {
  // Built once, on first use, so espeak-ng runs outside the timed loops as long as callers ask for
  // the signal before them, and the benchmarks all work on the same samples.
  static const std::vector<std::int16_t> samples = [] {
    std::vector<std::int16_t> speech = espeakSpeech();
    // 220500 samples. Shorter speech is repeated from its start to fill them, longer speech is cut
    // off. The bit rate counters divide by these ten seconds, so the length has to stay in step
    // with them.
    std::vector<std::int16_t> s(10 * kRate);
    if (!speech.empty()) {
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = speech[i % speech.size()];
      return s;
    }
    // A fixed seed gives the same noise in every run.
    std::uint32_t state = 1;
    double phase = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // The pitch swings between 50 and 250 Hz once a second. Adding up the phase step by step
      // keeps the wave continuous while the frequency changes.
      phase += 2 * M_PI * (150.0 + 100.0 * std::sin(i * 2 * M_PI / kRate)) / kRate;
      state = state * 1664525u + 1013904223u;
      // The upper 24 bits, scaled to between -0.5 and 0.5. With the factors below, the sum stays
      // within about 8500, well inside 16 bits.
      double noise = static_cast<double>(state >> 8) / (1u << 24) - 0.5;
      s[i] = static_cast<std::int16_t>(8000 * std::sin(phase) + 1000 * noise);
    }
    return s;
  }();
  return samples;
}

void BM_WriteFile(benchmark::State& state, FileFormat format) {
  std::string folder = std::filesystem::temp_directory_path() / "zqv-audio-bench";
  std::filesystem::create_directories(folder);
  std::string path = folder + "/bench." + zqv::audio::formatName(format);
  const std::vector<std::int16_t>& samples = signal();
  // Pieces of about 50 ms, as the engine hands them over.
  constexpr std::size_t kPiece = 1102;
  // Creating the file, encoding and finishing are all timed, as a format may leave part of its
  // work to the end.
  for (auto _ : state) {
    auto created = zqv::audio::AudioFileWriter::create(path, format, kRate);
    if (!created.ok()) {
      // After SkipWithError the loop has to be left. A break, not a return, still reaches the
      // removal of the folder.
      state.SkipWithError(created.status().message().c_str());
      break;
    }
    std::unique_ptr<zqv::audio::AudioFileWriter> writer = std::move(*created);
    // 220500 samples make 200 full pieces and a last one of 100, which the std::min keeps from
    // reading past the end.
    for (std::size_t done = 0; done < samples.size(); done += kPiece) {
      writer->write(samples.data() + done, std::min(kPiece, samples.size() - done));
    }
    if (zqv::Status finished = writer->finish(); !finished.ok()) {
      state.SkipWithError(finished.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
  std::filesystem::remove_all(folder);
}
BENCHMARK_CAPTURE(BM_WriteFile, aiff, FileFormat::kAiff)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteFile, wav, FileFormat::kWav)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteFile, flac, FileFormat::kFlac)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteFile, ogg, FileFormat::kOggVorbis)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteFile, opus, FileFormat::kOpus)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteFile, mp3, FileFormat::kMp3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteFile, caf, FileFormat::kCaf)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteFile, au, FileFormat::kAu)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteFile, raw, FileFormat::kRaw)->Unit(benchmark::kMillisecond);

// libsndfile writing into memory, to time one codec setting and count the bytes it gives.
struct MemoryFile {
  // The file's contents; `at` is the read and write position in them. libsndfile hands the address
  // of this struct back to each callback as `self`, so the struct has to stay in place until the
  // file is closed.
  std::vector<unsigned char> bytes;
  sf_count_t at = 0;
  static sf_count_t length(void* self) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(self)->bytes.size());
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto* file = static_cast<MemoryFile*>(self);
    // Whatever is neither SEEK_SET nor SEEK_CUR counts from the end, as SEEK_END does.
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->at : length(self);
    file->at = base + offset;
    return file->at;
  }
  static sf_count_t read(void* buffer, sf_count_t count, void* self) {
    auto* file = static_cast<MemoryFile*>(self);
    // Gives what is left, or nothing at or past the end. With 100 bytes and the position at 90, a
    // request for 20 gets 10; at 120 the difference is negative and the result is 0.
    sf_count_t n = std::max<sf_count_t>(0, std::min(count, length(self) - file->at));
    std::copy_n(file->bytes.begin() + file->at, n, static_cast<unsigned char*>(buffer));
    file->at += n;
    return n;
  }
  static sf_count_t write(const void* buffer, sf_count_t count, void* self) {
    auto* file = static_cast<MemoryFile*>(self);
    // Grows only when the write runs past the end, so going back to rewrite a header leaves the
    // size alone: 44 bytes at position 0 of 1000 still make 1000. A gap left by a seek past the
    // end is filled with zeros.
    if (file->at + count > length(self)) file->bytes.resize(file->at + count);
    std::copy_n(static_cast<const unsigned char*>(buffer), count, file->bytes.begin() + file->at);
    file->at += count;
    return count;
  }
  static sf_count_t tell(void* self) { return static_cast<MemoryFile*>(self)->at; }
};

// The speech as float samples at `rate`.
std::vector<float> speechAt(int rate) {
  std::vector<float> input(signal().size());
  src_short_to_float_array(signal().data(), input.data(), static_cast<int>(input.size()));
  if (rate == kRate) return input;
  // Room for the expected output and a few frames of rounding: for 24000 Hz, 220500 samples become
  // 240000, plus 16. The resize after the conversion trims this to the frames really made.
  std::vector<float> samples(static_cast<std::size_t>(input.size() * double(rate) / kRate) + 16);
  SRC_DATA data{};
  data.data_in = input.data();
  data.input_frames = static_cast<long>(input.size());
  data.data_out = samples.data();
  data.output_frames = static_cast<long>(samples.size());
  data.src_ratio = double(rate) / kRate;
  src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
  samples.resize(static_cast<std::size_t>(data.output_frames_gen));
  return samples;
}

// Encodes the speech (at `rate`: resampled beforehand, outside the timing) with one setting.
void encodeWith(benchmark::State& state, int format, int rate, int command, double value) {
  // Made before the loop, so neither the resampling nor the first call of signal() is timed.
  const std::vector<float> samples = speechAt(rate);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new, empty file for each pass, declared before the handle because sf_close still writes
    // into it.
    MemoryFile memory;
    SF_VIRTUAL_IO io = {&MemoryFile::length, &MemoryFile::seek, &MemoryFile::read,
                        &MemoryFile::write, &MemoryFile::tell};
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
    if (file == nullptr) {
      state.SkipWithError(sf_strerror(nullptr));
      return;
    }
    // The setting has to reach the encoder before the first samples do. libsndfile reads it as a
    // double through the pointer; a command of 0 means the codec's default.
    if (command != 0) sf_command(file, command, &value, sizeof value);
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    // Counted after sf_close, which flushes what the encoder still holds.
    bytes = memory.bytes.size();
  }
  // Counts the frames of the 22050 Hz signal even when the encoder got 24000 Hz, so the speeds of
  // all codecs compare directly. In the counter, 80000 bytes over ten seconds come to 64 kbit/s.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(signal().size()));
  // Bits per second of speech: how much the setting saves.
  state.counters["kbit/s"] = static_cast<double>(bytes) * 8 / 10 / 1000;
}

void BM_FlacLevel(benchmark::State& state) {
  // libsndfile takes the level as 0 to 1, so FLAC's 0 to 8 is divided by 8: level 5 becomes 0.625.
  encodeWith(state, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, kRate, SFC_SET_COMPRESSION_LEVEL,
             static_cast<double>(state.range(0)) / 8);
}
BENCHMARK(BM_FlacLevel)->Arg(0)->Arg(2)->Arg(5)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_VorbisQuality(benchmark::State& state) {
  // Here a higher value means better sound and more bytes, the reverse of a compression level: 4
  // becomes 0.4.
  encodeWith(state, SF_FORMAT_OGG | SF_FORMAT_VORBIS, kRate, SFC_SET_VBR_ENCODING_QUALITY,
             static_cast<double>(state.range(0)) / 10);
}
BENCHMARK(BM_VorbisQuality)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond);

// The bit rate in kbit/s, set as libsndfile's compression level.
void BM_OpusBitRate(benchmark::State& state) {
  // The scale runs backwards: the lowest bit rate is compression 1 and the highest is 0, with a
  // straight line between them. The constants have to match the range libsndfile uses, or the rate
  // set is not the one named in the argument.
  double level = 1.0 - (state.range(0) * 1000.0 - zqv::audio::kOpusMinBitRate) /
                           (zqv::audio::kOpusMaxBitRate - zqv::audio::kOpusMinBitRate);
  // Opus does not accept 22050 Hz; 24000 is the nearest rate it takes.
  encodeWith(state, SF_FORMAT_OGG | SF_FORMAT_OPUS, 24000, SFC_SET_COMPRESSION_LEVEL, level);
}
BENCHMARK(BM_OpusBitRate)
    ->Arg(16)
    ->Arg(24)
    ->Arg(32)
    ->Arg(40)
    ->Arg(48)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);

// libopus itself at each complexity, on the speech at 24 kHz, 64 kbit/s, 20 ms frames: libsndfile
// sets complexity 10 and offers no setting for it, so this is what another choice would save.
void BM_OpusComplexity(benchmark::State& state) {
  constexpr int kOpusRate = 24000;
  constexpr int kFrame = kOpusRate / 50;
  std::vector<float> samples = speechAt(kOpusRate);
  // Integer division drops an incomplete last frame. The encoder reads exactly 480 samples per
  // call, so a leftover would make it read past the end; 240000 samples make 500 frames.
  samples.resize(samples.size() / kFrame * kFrame);
  std::size_t bytes = 0;
  std::vector<unsigned char> packet(4000);
  for (auto _ : state) {
    int error = 0;
    // An encoder carries state from frame to frame, so each pass starts with a new one and does
    // the same work.
    OpusEncoder* encoder = opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_AUDIO, &error);
    if (encoder == nullptr) {
      state.SkipWithError(opus_strerror(error));
      return;
    }
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64000));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(static_cast<int>(state.range(0))));
    bytes = 0;
    for (std::size_t at = 0; at < samples.size(); at += kFrame) {
      const opus_int32 n = opus_encode_float(encoder, samples.data() + at, kFrame, packet.data(),
                                             static_cast<opus_int32>(packet.size()));
      // A negative result is an error code, which would turn into a huge number as a size.
      if (n > 0) bytes += static_cast<std::size_t>(n);
    }
    opus_encoder_destroy(encoder);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(signal().size()));
  // Only the packets are counted, without the Ogg container that BM_OpusBitRate's figure includes.
  state.counters["kbit/s"] = static_cast<double>(bytes) * 8 / 10 / 1000;
}
BENCHMARK(BM_OpusComplexity)->DenseRange(0, 10, 2)->Unit(benchmark::kMillisecond);

void BM_Mp3Quality(benchmark::State& state) {
  // Turned round, so that a larger argument asks for less compression: 2 becomes 0.8 and 8 becomes
  // 0.2.
  encodeWith(state, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, kRate, SFC_SET_COMPRESSION_LEVEL,
             1.0 - static_cast<double>(state.range(0)) / 10);
}
BENCHMARK(BM_Mp3Quality)->Arg(2)->Arg(4)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond);

// Resampling the engine's 22050 Hz to Opus's 24000 Hz with each band-limited converter: its
// time, and how far it strays from the best one (RMS difference, in units of 1e-6 full scale).
void BM_Resampler(benchmark::State& state) {
  const int converter = static_cast<int>(state.range(0));
  std::vector<float> input(signal().size());
  src_short_to_float_array(signal().data(), input.data(), static_cast<int>(input.size()));
  // Used for both the timed runs and the reference, so the two differ in the converter alone. The
  // output's allocation is timed with it.
  auto resample = [&input](int type) {
    std::vector<float> out(static_cast<std::size_t>(input.size() * 24000.0 / kRate) + 16);
    SRC_DATA data{};
    data.data_in = input.data();
    data.input_frames = static_cast<long>(input.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = 24000.0 / kRate;
    src_simple(&data, type, 1);
    out.resize(static_cast<std::size_t>(data.output_frames_gen));
    return out;
  };
  std::vector<float> out;
  for (auto _ : state) {
    out = resample(converter);
    benchmark::DoNotOptimize(out.data());
  }
  // The reference is made after the loop, untimed. For SRC_SINC_BEST_QUALITY itself the error
  // comes out as 0.
  std::vector<float> best = resample(SRC_SINC_BEST_QUALITY);
  double sum = 0;
  // Converters may give slightly different lengths, so only the part that both have is compared.
  // An RMS difference of 0.00005 is reported as 50.
  std::size_t n = std::min(best.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) sum += double(out[i] - best[i]) * (out[i] - best[i]);
  state.counters["rms_error_ppm"] = n > 0 ? std::sqrt(sum / n) * 1e6 : 0;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
// The same with libsoxr's quality recipes, measured against libsamplerate's best.
void BM_Soxr(benchmark::State& state) {
  const unsigned long recipe = static_cast<unsigned long>(state.range(0));
  std::vector<float> input(signal().size());
  src_short_to_float_array(signal().data(), input.data(), static_cast<int>(input.size()));
  // Allocated once, outside the timing, while BM_Resampler allocates its output in each pass.
  std::vector<float> out(static_cast<std::size_t>(input.size() * 24000.0 / kRate) + 16);
  std::size_t made = 0;
  for (auto _ : state) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
    // The whole signal goes through in one call. `made` receives the number of frames written,
    // which bounds the comparison below.
    soxr_error_t error = soxr_oneshot(kRate, 24000, 1, input.data(), input.size(), nullptr,
                                      out.data(), out.size(), &made, &io, &quality, nullptr);
    if (error != nullptr) {
      state.SkipWithError(error);
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  std::vector<float> best(out.size());
  SRC_DATA data{};
  data.data_in = input.data();
  data.input_frames = static_cast<long>(input.size());
  data.data_out = best.data();
  data.output_frames = static_cast<long>(best.size());
  data.src_ratio = 24000.0 / kRate;
  src_simple(&data, SRC_SINC_BEST_QUALITY, 1);
  // libsoxr has no delay to take off: both line up from the first sample.
  double sum = 0;
  std::size_t n = std::min<std::size_t>(made, static_cast<std::size_t>(data.output_frames_gen));
  for (std::size_t i = 0; i < n; ++i) sum += double(out[i] - best[i]) * (out[i] - best[i]);
  state.counters["rms_error_ppm"] = n > 0 ? std::sqrt(sum / n) * 1e6 : 0;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_Soxr)->Arg(SOXR_LQ)->Arg(SOXR_MQ)->Arg(SOXR_HQ)->Arg(SOXR_VHQ)->Unit(
    benchmark::kMillisecond);

BENCHMARK(BM_Resampler)
    ->Arg(SRC_SINC_FASTEST)
    ->Arg(SRC_SINC_MEDIUM_QUALITY)
    ->Arg(SRC_SINC_BEST_QUALITY)
    ->Arg(SRC_LINEAR)
    ->Unit(benchmark::kMillisecond);

void BM_FramesPlayed(benchmark::State& state, const char* driverName) {
  auto opened = zqv::audio::audioDriverNamed(driverName)->openStream({kRate, 1});
  if (!opened.ok()) {
    // A driver whose stream can't be opened shows up as a skipped benchmark, and the others still
    // run.
    state.SkipWithError(opened.status().message().c_str());
    return;
  }
  std::unique_ptr<zqv::audio::AudioStream> stream = std::move(*opened);
  const std::vector<std::int16_t>& samples = signal();
  // Queues all ten seconds first, so that the query is timed on a stream that has samples to play.
  stream->write(samples.data(), samples.size());
  for (auto _ : state) benchmark::DoNotOptimize(stream->framesPlayed());
  // Drops whatever is still queued, so the rest need not be played out.
  stream->discardQueued();
}
BENCHMARK_CAPTURE(BM_FramesPlayed, null, "null");
BENCHMARK_CAPTURE(BM_FramesPlayed, pulse, "pulse");

}  // namespace

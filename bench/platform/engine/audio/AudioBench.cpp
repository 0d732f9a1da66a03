// Write throughput of each audio file format (frames per second, at the engine's rate of
// 22050 Hz: divide by 22050 for the real-time factor), and the cost of framesPlayed(), which
// the event poster calls every few milliseconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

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

// Ten seconds of a voice-like signal: a tone that glides, with a little noise on it.
const std::vector<std::int16_t>& signal() {
  static const std::vector<std::int16_t> samples = [] {
    std::vector<std::int16_t> s(10 * kRate);
    std::uint32_t state = 1;
    double phase = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      phase += 2 * M_PI * (150.0 + 100.0 * std::sin(i * 2 * M_PI / kRate)) / kRate;
      state = state * 1664525u + 1013904223u;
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
  for (auto _ : state) {
    auto created = zqv::audio::AudioFileWriter::create(path, format, kRate);
    if (!created.ok()) {
      state.SkipWithError(created.status().message().c_str());
      break;
    }
    std::unique_ptr<zqv::audio::AudioFileWriter> writer = std::move(*created);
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

void BM_FramesPlayed(benchmark::State& state, const char* driverName) {
  auto opened = zqv::audio::audioDriverNamed(driverName)->openStream({kRate, 1});
  if (!opened.ok()) {
    state.SkipWithError(opened.status().message().c_str());
    return;
  }
  std::unique_ptr<zqv::audio::AudioStream> stream = std::move(*opened);
  const std::vector<std::int16_t>& samples = signal();
  stream->write(samples.data(), samples.size());
  for (auto _ : state) benchmark::DoNotOptimize(stream->framesPlayed());
  stream->discardQueued();
}
BENCHMARK_CAPTURE(BM_FramesPlayed, null, "null");
BENCHMARK_CAPTURE(BM_FramesPlayed, pulse, "pulse");

}  // namespace

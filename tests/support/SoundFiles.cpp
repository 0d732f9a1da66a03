/*
 * Loads sound files into memory through libsndfile in two ways and measures their level. The float
 * reader goes block by block until nothing more comes, so it doesn't depend on the header's
 * length, while the 16-bit reader sizes one read from the header's frame count. The level
 * measurements take the samples of all channels together.
 */
#include "tests/support/SoundFiles.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace zqv::test {

double SoundFile::rms() const {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / double(samples.size()));
}

double SoundFile::peak() const {
  double peak = 0;
  for (float s : samples) peak = std::max(peak, double(std::fabs(s)));
  return peak;
}

SoundFile readSoundFile(const std::string& path) {
  SoundFile result;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return result;
  result.opened = true;
  result.sampleRate = info.samplerate;
  result.channels = info.channels;
  result.format = info.format;
  // The read below counts frames, not samples: 4096 stereo frames fill 8192 floats, hence the
  // factor in the buffer size and the insert.
  const int channels = std::max(info.channels, 1);
  std::vector<float> buffer(std::size_t(4096 * channels));
  sf_count_t n;
  while ((n = sf_readf_float(file, buffer.data(), 4096)) > 0) {
    result.samples.insert(result.samples.end(), buffer.begin(), buffer.begin() + n * channels);
    result.frames += n;
  }
  sf_close(file);
  return result;
}

std::vector<std::int16_t> readSoundFileSamples(const std::string& path, int* sampleRate) {
  if (sampleRate != nullptr) *sampleRate = 0;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<std::int16_t> samples(std::size_t(info.frames) *
                                    std::size_t(std::max(1, info.channels)));
  sf_count_t n = sf_read_short(file, samples.data(), sf_count_t(samples.size()));
  sf_close(file);
  // Cuts the zeros left over when fewer samples came than the header announced.
  samples.resize(std::size_t(std::max<sf_count_t>(n, 0)));
  if (sampleRate != nullptr) *sampleRate = info.samplerate;
  return samples;
}

}  // namespace zqv::test

// Reading sound files back in tests, through libsndfile: what a render wrote, as another program
// would read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zqv::test {

struct SoundFile {
  bool opened = false;  // false when libsndfile cannot read the file; then all else is empty
  int sampleRate = 0;
  int channels = 0;
  int format = 0;              // libsndfile's SF_FORMAT_* of the file
  std::int64_t frames = 0;     // frames read to the end of the file
  std::vector<float> samples;  // every sample read, interleaved, -1 to 1

  double seconds() const { return sampleRate > 0 ? double(frames) / sampleRate : 0; }
  // Root mean square and largest magnitude over all samples; 0 when there are none.
  double rms() const;
  double peak() const;
};

// Reads the whole file, to its end (a stream's header does not say its length).
SoundFile readSoundFile(const std::string& path);

// The file's samples as 16-bit integers, interleaved; empty when it cannot be read. `sampleRate`,
// when given, gets the file's rate (0 when it cannot be read).
std::vector<std::int16_t> readSoundFileSamples(const std::string& path, int* sampleRate = nullptr);

}  // namespace zqv::test

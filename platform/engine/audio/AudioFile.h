// Audio files written through libsndfile. A file is written under a temporary name in the
// target folder and renamed to the asked name only when it is finished, so a failed render
// leaves nothing under that name and a finished one is always a complete, valid file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zqv/export.h"

namespace zqv::audio {

enum class FileFormat { kAiff, kWav, kFlac, kOggVorbis, kOpus, kMp3, kCaf };

// The format a path's extension names: .aiff/.aif, .wav, .flac, .ogg/.oga (Vorbis), .opus,
// .mp3, .caf; anything else (or no extension) is AIFF. Case-insensitive.
ZQV_PLATFORM_API FileFormat formatForPath(const std::string& path);
ZQV_PLATFORM_API const char* formatName(FileFormat format);  // "aiff", "wav", ...
// The rate a file of `format` is written at when given samples at `sampleRate`: the same rate,
// except for Opus, which takes only 8, 12, 16, 24 and 48 kHz. Opus files get the lowest of these
// at or above the given rate (48 kHz above that), and the writer resamples to it with
// libsamplerate (22050 Hz becomes 24000 Hz). framesWritten() still counts the frames given.
ZQV_PLATFORM_API int fileSampleRate(FileFormat format, int sampleRate);

class ZQV_PLATFORM_API AudioFileWriter {
 public:
  // Opens a temporary file beside `path` for mono 16-bit samples (where the format has a bit
  // depth) at `sampleRate`. Null with `error` set when the folder is missing or not writable,
  // the path names a folder, or libsndfile cannot write the format.
  static std::unique_ptr<AudioFileWriter> create(const std::string& path, FileFormat format,
                                                 int sampleRate, std::string* error);
  virtual ~AudioFileWriter();  // abandons the file unless finish() succeeded
  // Appends samples. False on a write error (disk full): the render has failed.
  virtual bool write(const std::int16_t* samples, std::size_t frames) = 0;
  // Closes the file and renames it to the asked name. False (and nothing left under the asked
  // name, the temporary file removed) when anything failed.
  virtual bool finish(std::string* error) = 0;
  // Removes the temporary file; the asked name is not touched.
  virtual void abandon() = 0;
  virtual std::uint64_t framesWritten() const = 0;
};

}  // namespace zqv::audio

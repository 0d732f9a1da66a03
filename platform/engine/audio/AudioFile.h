// Audio files written through libsndfile. A new or regular file is written as a temporary file
// in its folder (anonymous where the file system allows, so that a killed process leaves
// nothing) and put in place under its name only when it is finished, so a failed render leaves
// nothing under that name and a finished one is always a complete, valid file; it keeps the
// mode and owner of the file it replaces. A symbolic link is followed: the file takes the place
// of its final target and the link stays. A FIFO, device or other special file is written in
// place as a stream; where it cannot seek, WAV gets a header without sizes, FLAC, Ogg Vorbis
// and Opus stream as they are, and formats that must rewrite their header are refused.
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
  // Opens a temporary file beside `path` (or `path` itself, for a special file) for mono 16-bit
  // samples (where the format has a bit depth) at `sampleRate`. Null with `error` set when the
  // folder is missing or not writable, the path names a folder, the special file cannot be
  // opened or cannot take the format, or libsndfile cannot write the format.
  static std::unique_ptr<AudioFileWriter> create(const std::string& path, FileFormat format,
                                                 int sampleRate, std::string* error);
  virtual ~AudioFileWriter();  // abandons the file unless finish() succeeded
  // Appends samples. False on a write error (disk full): the render has failed.
  virtual bool write(const std::int16_t* samples, std::size_t frames) = 0;
  // Closes the file and puts it in place under the asked name. False (and nothing left under
  // the asked name, the temporary file removed) when anything failed.
  virtual bool finish(std::string* error) = 0;
  // Removes the temporary file; the asked name is not touched.
  virtual void abandon() = 0;
  virtual std::uint64_t framesWritten() const = 0;
};

}  // namespace zqv::audio

// Audio files written through libsndfile, except FLAC, Opus, Ogg Vorbis and MP3 in the common
// cases, which encoders of our own write on several threads (FlacEncoder.h, OpusEncoder.h,
// VorbisEncoder.h, Mp3Encoder.h). A new or
// regular file is written as a temporary file in its folder (anonymous where the file system
// allows, so that a killed process leaves nothing) and put in place under its name only when
// it is finished, so a failed render leaves nothing under that name and a finished one is
// always a complete, valid file; it keeps the mode and owner of the file it replaces. A
// symbolic link is followed: the file takes the place of its final target and the link stays.
// A FIFO, device or other special file is written in place as a stream; where it cannot seek,
// WAV gets a header without sizes, FLAC, Ogg Vorbis and Opus stream as they are, and formats
// that must rewrite their header are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/Status.h"
#include "zqv/audio_files.h"
#include "zqv/export.h"

namespace zqv::audio {

// The format a path's extension names (see fileFormats()); anything else, or no extension, is
// AIFF.
ZQV_PLATFORM_API FileFormat formatForPath(const std::string& path);
ZQV_PLATFORM_API const char* formatName(FileFormat format);  // "aiff", "wav", ...
// The rate a file of `format` is written at when given samples at `sampleRate` and no rate is
// asked: the same rate, except for Opus, which takes only 8, 12, 16, 24 and 48 kHz. Opus files
// get the lowest of these at or above the given rate (48 kHz above that). Wherever the file's
// rate differs from the samples', the writer resamples with libsoxr (22050 Hz becomes
// 24000 Hz for Opus). framesWritten() still counts the frames given.
ZQV_PLATFORM_API int fileSampleRate(FileFormat format, int sampleRate);
// libsndfile's format word for `format` holding the samples `data` asks for.
ZQV_PLATFORM_API int sndfileFormatFor(FileFormat format, const DataFormat& data);

// Codec settings for speech, chosen by measuring the encoding cost and size of ten seconds of
// espeak-ng's speech (bench/platform/engine/audio/AudioBench.cpp; figures in the README).
// Qualities run from 0 to 1. Vorbis and MP3 cost the same at every quality, so the quality
// only buys size: about 50 kbit/s for Vorbis and 60 kbit/s for MP3 (without the bit
// reservoir, Mp3Encoder.h) is plenty for speech. Opus
// costs about 3.6 times as much at 48 kbit/s and below, where it uses its speech modes, as at
// 64 kbit/s, where it does not; 64 kbit/s is the default, and --bit-rate chooses smaller files.
inline constexpr double kDefaultVorbisQuality = 0.3;
inline constexpr double kDefaultOpusQuality = 0.232;  // 64 kbit/s per channel
inline constexpr double kDefaultMp3Quality = 0.4;
// FLAC level 5 is 2 % smaller than levels 0 to 2 for 1.7 times their cost, level 8 6.5 %
// smaller for 3.3 times; all of them cost under a thousandth of the audio's duration.
inline constexpr int kFlacCompressionLevel = 5;  // of 0 (fastest) to 8 (smallest)
// libopus's complexity, from 0 to 10 (libsndfile fixes it at 10), and its constant bit rate.
// Opus is encoded in segments on several threads, each encoder starting a little before its
// segment (OpusEncoder.h); at complexity 9 and below, without the signal analysis of 10, and at
// a constant bit rate, without the variable rate's reservoir, an encoder's state settles on
// the one encoder's of the whole stream within that pre-roll, so the joined stream decodes as
// one encoder's would within the codec's noise. At 10, or with a variable bit rate, the states
// stay apart and the decoded audio differs by as much as the codec's own noise (35 dB).
inline constexpr int kOpusComplexity = 9;
inline constexpr int kOpusVariableBitRate = 0;
inline constexpr int kOpusMinBitRate = 6000;     // per channel
inline constexpr int kOpusMaxBitRate = 256000;
// Bytes gathered before each write to the file.
inline constexpr std::size_t kFileWriteBlock = 64 * 1024;

class ZQV_PLATFORM_API AudioFileWriter {
 public:
  // Opens a temporary file beside `path` (or `path` itself, for a special file) for mono 16-bit
  // samples (where the format has a bit depth) at `sampleRate`. Fails when the folder is
  // missing or not writable, the path names a folder, the special file cannot be opened or
  // cannot take the format, or libsndfile cannot write the format.
  static StatusOr<std::unique_ptr<AudioFileWriter>> create(const std::string& path,
                                                           FileFormat format, int sampleRate);
  // The same with the data format, channels, bit rate and quality of `settings`, whose format
  // (chosen by chooseRenderFormat) must be set. The samples given are still mono 16-bit at
  // `sampleRate`: they are resampled and spread over the channels as asked.
  static StatusOr<std::unique_ptr<AudioFileWriter>> create(const std::string& path,
                                                           const RenderSettings& settings,
                                                           int sampleRate);
  virtual ~AudioFileWriter();  // abandons the file unless finish() succeeded
  // Appends samples. False on a write error (disk full): the render has failed.
  virtual bool write(const std::int16_t* samples, std::size_t frames) = 0;
  // Closes the file and puts it in place under the asked name. Fails (with nothing left under
  // the asked name, the temporary file removed) when anything failed.
  virtual Status finish() = 0;
  // Removes the temporary file; the asked name is not touched.
  virtual void abandon() = 0;
  virtual std::uint64_t framesWritten() const = 0;
  // Why the last write or finish failed, with the system's reason; ok when nothing failed.
  virtual Status lastError() const = 0;
};

}  // namespace zqv::audio

// The audio file formats that speech can be rendered into, and the render settings that a file
// URL can carry in its query, for the synthesizer's startSpeakingString:toURL: and for host
// programs that offer the same choices (zqv-say).
//
// A file URL's query, when it has one, holds settings separated by "&":
//   format=NAME          a name from fileFormats(); otherwise the path's extension decides, and
//                        a name without a known extension is AIFF
//   data-format=TYPE     sample type and rate, as parseDataFormat() reads them
//   channels=1|2         stereo holds the speech in both channels
//   bit-rate=BITS        Opus: the target bit rate in bits per second
//   quality=Q            Ogg Vorbis, Opus and MP3: from 0 (smallest) to 1 (best)
//   subtitles=PATH       captions written beside the render, percent-encoded: WebVTT for
//                        .vtt, SubRip for .srt; one cue per sentence, timed by the audio
// A setting that is unknown, malformed or contradicts the path's extension makes the render
// refused, as does a combination that the format cannot hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zqv/export.h"
#include "zqv/status.h"

namespace zqv::audio {

enum class FileFormat { kAiff, kWav, kFlac, kOggVorbis, kOpus, kMp3, kCaf, kAu, kRaw };

struct FileFormatInfo {
  FileFormat format;
  const char* name;           // "aiff", "wav", ...: as the query and --file-format spell it
  const char* description;    // "AIFF", "Ogg Vorbis", ...: for people
  const char* extensions[3];  // lower case, without the dot, the first preferred; null-ended
  int sndfileFormat;          // libsndfile's major format and the subtype written by default
  bool canStream;             // can be written where nothing can seek: a pipe, a terminal
  bool takesSampleType;       // holds samples as given (a PCM format): data-format may set them
  bool lossy;                 // takes quality (and, for Opus, bit-rate)
  double defaultQuality;      // lossy formats: the quality used unless one is asked; else -1
};

// Every format, in the order they are listed to people.
ZQV_PLATFORM_API const std::vector<FileFormatInfo>& fileFormats();
ZQV_PLATFORM_API const FileFormatInfo& fileFormatInfo(FileFormat format);
// The format of that name, without regard to case; null when there is none.
ZQV_PLATFORM_API const FileFormatInfo* fileFormatNamed(std::string_view name);
// The format that a path's extension names, without regard to case; null when it names none
// (no extension, an unknown one, or a hidden file's leading dot).
ZQV_PLATFORM_API const FileFormatInfo* fileFormatForExtension(std::string_view path);

// Sample type and rate, written ENDIAN? TYPE BITS (@RATE)? or just @RATE: "LEI16@22050",
// "LEF32@48000", "BEI24", "UI8@8000", "@16000". ENDIAN is LE or BE (the format's own when left
// out), TYPE is I (signed integer), UI (unsigned integer) or F (floating point), BITS is 8, 16,
// 24 or 32 for integers and 32 or 64 for floating point.
struct DataFormat {
  enum class Sample { kDefault, kSigned, kUnsigned, kFloat };
  enum class Endian { kDefault, kLittle, kBig };
  Sample sample = Sample::kDefault;
  int bits = 0;  // 0 with kDefault
  Endian endian = Endian::kDefault;
  int rate = 0;  // frames per second; 0: the engine's (for Opus, the nearest rate it takes)
};
// Fails with kInvalidArgument when `text` is not one.
ZQV_PLATFORM_API StatusOr<DataFormat> parseDataFormat(std::string_view text);
ZQV_PLATFORM_API std::string dataFormatText(const DataFormat& format);

struct RenderSettings {
  std::optional<FileFormat> format;  // none: the path's extension decides
  DataFormat data;
  int channels = 1;
  int bitRate = 0;        // Opus: bits per second; 0: the quality decides
  double quality = -1;    // 0 to 1; negative: the format's default
  std::string subtitles;  // the captions file, or empty for none
};

// The query that carries `settings` (settings left at their defaults are left out), and back;
// the latter fails with kInvalidArgument for a setting that is unknown or malformed.
ZQV_PLATFORM_API std::string renderSettingsQuery(const RenderSettings& settings);
ZQV_PLATFORM_API StatusOr<RenderSettings> parseRenderSettingsQuery(std::string_view query);

// The format that a render to `path` with `settings` is written in: the asked one, else the
// extension's, else AIFF. Fails with kInvalidArgument when the asked format contradicts the
// extension, or the format cannot hold the data format, channels, bit rate or quality asked.
ZQV_PLATFORM_API StatusOr<FileFormat> chooseRenderFormat(std::string_view path,
                                                         const RenderSettings& settings);

// A file written as the synthesizer writes a render: to `path` (a new or regular file under a
// temporary name until finish() puts it in place; a FIFO, device or standard output as a
// stream) in the format, data format, channels, bit rate and quality of `settings`, whose format
// is set (as chooseRenderFormat chose it), from mono 16-bit samples at `sampleRate`. For a host
// program that renders a long text as several utterances and joins their samples into the one
// file asked for: the file is the one a single render of the same samples gives. Captions
// (`settings.subtitles`) are not written.
class ZQV_PLATFORM_API RenderFile {
 public:
  // Fails when the file cannot be made: kNotFound for a missing folder, kPermissionDenied where
  // it may not be written, kInvalidArgument for a folder's name or a format it cannot take.
  static StatusOr<std::unique_ptr<RenderFile>> create(const std::string& path,
                                                      const RenderSettings& settings,
                                                      int sampleRate);
  virtual ~RenderFile();  // leaves nothing under the asked name unless finish() succeeded
  // Appends samples; fails when the file cannot take them (kResourceExhausted: the disk is full).
  virtual Status write(const std::int16_t* samples, std::size_t frames) = 0;
  // Closes the file and puts it in place; fails, with nothing under the asked name, when
  // anything failed.
  virtual Status finish() = 0;
};

// Whether a render to `path` is written in place, as a stream through what stands there,
// rather than made beside it and put in place: a FIFO, a device or another special file, or a
// name of an open descriptor of this process (/dev/stdout, /dev/fd/N), which is written through
// that descriptor.
ZQV_PLATFORM_API bool writtenInPlace(const std::string& path);

}  // namespace zqv::audio

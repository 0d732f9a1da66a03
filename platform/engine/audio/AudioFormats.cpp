// The table of audio file formats, data formats ("LEI16@22050") and the render settings that a
// file URL's query carries.
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/audio/AudioFile.h"
#include "zqv/audio_files.h"

namespace zqv::audio {
namespace {

// Folds only the ASCII letters A to Z, whatever the locale, so the bytes of UTF-8 text pass
// through unchanged. Format names, file extensions and caption extensions are compared after this
// folding.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Succeeds only when the whole text is a decimal number that fits an int: empty text, a leading
// '+' or space, and trailing characters are refused, while a leading '-' is taken. `*out` may
// change on failure: "12x" stores 12 and then answers false, so callers must use the result before
// the number.
bool parseInt(std::string_view text, int* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && at == end;
}

bool parseDouble(std::string_view text, double* out) {
  // strtod needs a terminating null, which a string_view into the middle of a query does not have,
  // hence the copy.
  std::string copy(text);
  if (copy.empty()) return false;
  char* end = nullptr;
  // strtod reports a range error only through errno and does not clear it on success, so a value
  // left from an earlier call would make a good number look bad.
  errno = 0;
  *out = std::strtod(copy.c_str(), &end);
  // The finite test matters because strtod reads "nan" and "inf" as numbers. A NaN is neither
  // below 0 nor above 1, so it would pass the quality range check in parseRenderSettingsQuery.
  return errno == 0 && end == copy.c_str() + copy.size() && std::isfinite(*out);
}

std::string numberText(double value) {
  char buffer[32];
  // %g gives at most six significant digits and drops trailing zeros, so 0.5 becomes "0.5" and 1.0
  // becomes "1". The longest such text, like "-1.23457e-308", fits the buffer easily.
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

// libsndfile's subtype for a sample type, or 0 when there is none of that type and size.
int sampleSubtype(const DataFormat& data) {
  // The result 0 has two uses: parseDataFormat takes it as an unsupported size, and
  // sndfileFormatFor takes it as "keep the format's own sample type".
  switch (data.sample) {
    case DataFormat::Sample::kDefault:
      return 0;
    case DataFormat::Sample::kSigned:
      return data.bits == 8    ? SF_FORMAT_PCM_S8
             : data.bits == 16 ? SF_FORMAT_PCM_16
             : data.bits == 24 ? SF_FORMAT_PCM_24
             : data.bits == 32 ? SF_FORMAT_PCM_32
                               : 0;
    case DataFormat::Sample::kUnsigned:
      return data.bits == 8 ? SF_FORMAT_PCM_U8 : 0;
    case DataFormat::Sample::kFloat:
      return data.bits == 32 ? SF_FORMAT_FLOAT : data.bits == 64 ? SF_FORMAT_DOUBLE : 0;
  }
  return 0;
}

// Every byte but the unreserved ones and '/' as %XX, so that a path survives a query.
std::string percentEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type is needed for the table lookups below: a byte of 0x80 or more in a signed
  // char would shift to a negative index. The two UTF-8 bytes C3 A9, for instance, come out as
  // "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The bytes %XX stands for; false for a malformed escape or a control character.
bool percentDecoded(std::string_view text, std::string* out) {
  // The value of one hex digit in either case, or -1 for any other character, which the caller
  // must test before doing arithmetic with it.
  auto value = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // The length is tested first, so neither digit is read past the end: "%4" at the end of the
      // text fails here, while "%41" has i + 2 equal to 2 with a size of 3 and goes on to give
      // 'A'.
      if (i + 2 >= text.size() || value(text[i + 1]) < 0 || value(text[i + 2]) < 0) {
        return false;
      }
      c = static_cast<char>(value(text[i + 1]) * 16 + value(text[i + 2]));
      // Steps over the two digits; the loop's own increment steps over the '%'.
      i += 2;
    }
    // Tested after decoding, so an escaped line break such as "%0A" is refused just like a literal
    // one. On failure `*out` holds the part decoded so far.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    *out += c;
  }
  return true;
}

bool isMpegRate(int rate) {
  for (int r : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
    if (rate == r) return true;
  }
  return false;
}

bool isOpusRate(int rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

// A file in memory that libsndfile writes, to learn what its writers take.
struct MemoryFile {
  std::vector<char> bytes;
  // The position shared by read, write and seek, as in an ordinary file. libsndfile gets at it
  // only through the callbacks below, each of which receives the MemoryFile as `self`.
  sf_count_t at = 0;

  static sf_count_t length(void* self) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(self)->bytes.size());
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto* file = static_cast<MemoryFile*>(self);
    const sf_count_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? file->at
                                                 : static_cast<sf_count_t>(file->bytes.size());
    // A position before the start is clamped to 0, but one past the end is allowed; a write there
    // makes the buffer grow, and the gap is filled with zeros.
    file->at = std::max<sf_count_t>(0, base + offset);
    return file->at;
  }
  static sf_count_t read(void* into, sf_count_t count, void* self) {
    auto* file = static_cast<MemoryFile*>(self);
    const sf_count_t size = static_cast<sf_count_t>(file->bytes.size());
    // Reads what is left, up to `count`, and 0 bytes at or past the end: with 100 bytes, a
    // position of 90 and a count of 40, it reads 10.
    const sf_count_t n = std::clamp<sf_count_t>(size - file->at, 0, count);
    std::memcpy(into, file->bytes.data() + file->at, static_cast<std::size_t>(n));
    file->at += n;
    return n;
  }
  static sf_count_t write(const void* from, sf_count_t count, void* self) {
    auto* file = static_cast<MemoryFile*>(self);
    const auto end = static_cast<std::size_t>(file->at + count);
    // The buffer only grows. Writing over earlier bytes, as a writer does when it goes back to
    // update a header, leaves what follows them in place.
    if (file->bytes.size() < end) file->bytes.resize(end);
    std::memcpy(file->bytes.data() + file->at, from, static_cast<std::size_t>(count));
    file->at += count;
    return count;
  }
  static sf_count_t tell(void* self) { return static_cast<MemoryFile*>(self)->at; }
};

// Whether the format's writer makes a file of mono samples at `rate`: the Ogg Vorbis encoder
// checks the rate only once it is opened (it takes no 384000 Hz), so a render asked at a rate it
// refuses would fail after it had begun.
bool writerTakesRate(const FileFormatInfo& format, int rate) {
  SF_VIRTUAL_IO io{MemoryFile::length, MemoryFile::seek, MemoryFile::read, MemoryFile::write,
                   MemoryFile::tell};
  // libsndfile keeps a pointer to this object until sf_close, which may still write, so it has to
  // outlive the open file.
  MemoryFile memory;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = format.sndfileFormat;
  SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
  if (!file) return false;
  // A tenth of a second of silence, 2205 samples at 22050 Hz, so that the trial passes real
  // samples to the encoder rather than stopping at a successful open.
  const std::vector<short> silence(static_cast<std::size_t>(rate / 10), 0);
  const bool written =
      sf_write_short(file, silence.data(), static_cast<sf_count_t>(silence.size())) ==
      static_cast<sf_count_t>(silence.size());
  // sf_close stands first so that it runs even when the write came up short; the other order would
  // skip it then and leak the open file. Its own result counts too, since closing can flush data.
  return sf_close(file) == 0 && written;
}

}  // namespace

// Built on first use and not changed afterwards, so the references and pointers that the lookup
// functions return into this table stay valid for callers to keep. The first entry is also what
// fileFormatInfo falls back on, so moving AIFF from the front changes that answer.
const std::vector<FileFormatInfo>& fileFormats() {
  // Lossy formats' default qualities were chosen by measuring speech (see the README).
  static const std::vector<FileFormatInfo> formats = {
      {FileFormat::kAiff,
       "aiff",
       "AIFF",
       {"aiff", "aif", nullptr},
       SF_FORMAT_AIFF | SF_FORMAT_PCM_16,
       false,
       true,
       false,
       -1},
      {FileFormat::kWav,
       "wav",
       "WAV",
       {"wav", nullptr, nullptr},
       SF_FORMAT_WAV | SF_FORMAT_PCM_16,
       true,
       true,
       false,
       -1},
      {FileFormat::kFlac,
       "flac",
       "FLAC",
       {"flac", nullptr, nullptr},
       SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
       true,
       true,
       false,
       -1},
      {FileFormat::kOggVorbis,
       "ogg",
       "Ogg Vorbis",
       {"ogg", "oga", nullptr},
       SF_FORMAT_OGG | SF_FORMAT_VORBIS,
       true,
       false,
       true,
       kDefaultVorbisQuality},
      {FileFormat::kOpus,
       "opus",
       "Ogg Opus",
       {"opus", nullptr, nullptr},
       SF_FORMAT_OGG | SF_FORMAT_OPUS,
       true,
       false,
       true,
       kDefaultOpusQuality},
      {FileFormat::kMp3,
       "mp3",
       "MP3",
       {"mp3", nullptr, nullptr},
       SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
       false,
       false,
       true,
       kDefaultMp3Quality},
      {FileFormat::kCaf,
       "caf",
       "CAF",
       {"caf", nullptr, nullptr},
       SF_FORMAT_CAF | SF_FORMAT_PCM_16,
       false,
       true,
       false,
       -1},
      {FileFormat::kAu,
       "au",
       "Sun AU",
       {"au", "snd", nullptr},
       SF_FORMAT_AU | SF_FORMAT_PCM_16,
       true,
       true,
       false,
       -1},
      {FileFormat::kRaw,
       "raw",
       "raw PCM",
       {"raw", "pcm", nullptr},
       SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE,
       true,
       true,
       false,
       -1},
  };
  return formats;
}

// A value that the table lacks gets the first entry instead of an error, so the returned reference
// can be used without a check.
const FileFormatInfo& fileFormatInfo(FileFormat format) {
  for (const FileFormatInfo& info : fileFormats()) {
    if (info.format == format) return info;
  }
  return fileFormats().front();
}

// Matches the short name in any case, "WAV" as well as "wav", but neither the description nor an
// extension: "aif" gives null here, although fileFormatForExtension knows it.
const FileFormatInfo* fileFormatNamed(std::string_view name) {
  std::string wanted = lower(name);
  for (const FileFormatInfo& info : fileFormats()) {
    if (wanted == info.name) return &info;
  }
  return nullptr;
}

const FileFormatInfo* fileFormatForExtension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, so "v1.2/speech" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return nullptr;
  }
  // A leading dot names a hidden file, not an extension.
  if (dot == (slash == std::string_view::npos ? 0 : slash + 1)) return nullptr;
  std::string extension = lower(path.substr(dot + 1));
  for (const FileFormatInfo& info : fileFormats()) {
    for (const char* candidate : info.extensions) {
      // Unused places in the extension list are null, and comparing a string with a null pointer
      // is undefined, so the null test has to come first.
      if (candidate != nullptr && extension == candidate) return &info;
    }
  }
  return nullptr;
}

// Reads an optional byte order, a sample type with its bits, and an optional '@' with a rate.
// "LEI16@22050" splits at the '@'; "LE" and then "I" are taken off the front, leaving 16 bits, and
// the rate is 22050. "@22050" alone is valid too and leaves the sample type at its default.
StatusOr<DataFormat> parseDataFormat(std::string_view text) {
  DataFormat data;
  std::string_view rest = text;
  std::size_t at = rest.find('@');
  std::string_view type = rest.substr(0, at);
  auto bad = [&](const std::string& why) {
    return Status(StatusCode::kInvalidArgument,
                  "the data format '" + std::string(text) + "' " + why);
  };
  if (at != std::string_view::npos) {
    if (!parseInt(rest.substr(at + 1), &data.rate) || data.rate < 1000 || data.rate > 384000) {
      return bad("has no sample rate from 1000 to 384000 after its '@'");
    }
  }
  if (!type.empty()) {
    std::string upper(type);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::string_view t = upper;
    if (t.substr(0, 2) == "LE") {
      data.endian = DataFormat::Endian::kLittle;
      t.remove_prefix(2);
    } else if (t.substr(0, 2) == "BE") {
      data.endian = DataFormat::Endian::kBig;
      t.remove_prefix(2);
    }
    // Past the byte order a sample type is required, so "LE" alone, or a bare "16", ends in the
    // error below.
    if (t.substr(0, 2) == "UI") {
      data.sample = DataFormat::Sample::kUnsigned;
      t.remove_prefix(2);
    } else if (t.substr(0, 1) == "I") {
      data.sample = DataFormat::Sample::kSigned;
      t.remove_prefix(1);
    } else if (t.substr(0, 1) == "F") {
      data.sample = DataFormat::Sample::kFloat;
      t.remove_prefix(1);
    } else {
      return bad("does not name a sample type: I (integer), UI (unsigned) or F (float)");
    }
    if (!parseInt(t, &data.bits)) return bad("gives no number of bits");
    // sampleSubtype alone decides which sizes exist, so a new one is added there and only the
    // messages here need to follow. Odd numbers that parseInt lets through, such as the -8 of
    // "I-8", are caught here as well.
    if (sampleSubtype(data) == 0) {
      return bad(data.sample == DataFormat::Sample::kFloat ? "asks for floats that are not 32 or "
                                                             "64 bits"
                 : data.sample == DataFormat::Sample::kUnsigned
                     ? "asks for unsigned samples of other than 8 bits"
                     : "asks for integers that are not 8, 16, 24 or 32 bits");
    }
  } else if (at == std::string_view::npos) {
    // Reached only with neither a type nor an '@'; a lone "@" has already failed on its missing
    // rate.
    return bad("is empty");
  }
  return data;
}

// Writes the parts in the order parseDataFormat reads them. Parts left at their defaults add
// nothing, so an all-default format gives an empty string, which renderSettingsQuery takes as a
// sign to leave the key out.
std::string dataFormatText(const DataFormat& data) {
  std::string text;
  if (data.endian == DataFormat::Endian::kLittle) text += "LE";
  if (data.endian == DataFormat::Endian::kBig) text += "BE";
  if (data.sample != DataFormat::Sample::kDefault) {
    text += data.sample == DataFormat::Sample::kSigned     ? "I"
            : data.sample == DataFormat::Sample::kUnsigned ? "UI"
                                                           : "F";
    text += std::to_string(data.bits);
  }
  if (data.rate != 0) text += "@" + std::to_string(data.rate);
  return text;
}

// Writes only the settings that differ from "not set": one channel, a bit rate of 0 and a negative
// quality are left out. WAV with LEI16@22050 and two channels gives
// "format=wav&data-format=LEI16@22050&channels=2". A key added here needs a matching branch in
// parseRenderSettingsQuery, which refuses keys it does not know.
std::string renderSettingsQuery(const RenderSettings& settings) {
  std::string query;
  auto add = [&query](const char* key, const std::string& value) {
    query += (query.empty() ? "" : "&") + std::string(key) + "=" + value;
  };
  if (settings.format) add("format", fileFormatInfo(*settings.format).name);
  std::string data = dataFormatText(settings.data);
  if (!data.empty()) add("data-format", data);
  if (settings.channels != 1) add("channels", std::to_string(settings.channels));
  if (settings.bitRate != 0) add("bit-rate", std::to_string(settings.bitRate));
  if (settings.quality >= 0) add("quality", numberText(settings.quality));
  // The one free text among the values, so the one that is escaped: an '&' in a path would
  // otherwise end the setting early.
  if (!settings.subtitles.empty()) add("subtitles", percentEncoded(settings.subtitles));
  return query;
}

// Checks each setting by itself; whether they suit one another and the file is left to
// chooseRenderFormat. A repeated key replaces the earlier value, and the first bad item ends the
// parse with an error.
StatusOr<RenderSettings> parseRenderSettingsQuery(std::string_view query) {
  RenderSettings settings;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Skips the empty items that a leading, trailing or doubled '&' leaves.
    if (item.empty()) continue;
    // Splits at the first '=', so a later one stays in the value. A key without '=' gets an empty
    // value, which every branch below refuses.
    std::size_t equals = item.find('=');
    std::string_view key = item.substr(0, equals);
    std::string_view value =
        equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    auto bad = [&](const std::string& why) {
      return Status(StatusCode::kInvalidArgument, "the setting '" + std::string(item) + "' " + why);
    };
    if (key == "format") {
      const FileFormatInfo* info = fileFormatNamed(value);
      if (info == nullptr) return bad("names no file format");
      settings.format = info->format;
    } else if (key == "data-format") {
      StatusOr<DataFormat> data = parseDataFormat(value);
      if (!data.ok()) return data.status();
      settings.data = *data;
    } else if (key == "channels") {
      if (!parseInt(value, &settings.channels) || settings.channels < 1 || settings.channels > 2) {
        return bad("is not 1 or 2 channels");
      }
    } else if (key == "bit-rate") {
      if (!parseInt(value, &settings.bitRate) || settings.bitRate <= 0) {
        return bad("is not a positive number of bits per second");
      }
    } else if (key == "subtitles") {
      if (!percentDecoded(value, &settings.subtitles) || settings.subtitles.empty()) {
        return bad("names no file");
      }
    } else if (key == "quality") {
      if (!parseDouble(value, &settings.quality) || settings.quality < 0 || settings.quality > 1) {
        return bad("is not a quality from 0 to 1");
      }
    } else {
      return bad("is not a render setting");
    }
  }
  return settings;
}

// An explicit format comes before the path's extension, and AIFF is used when there is neither.
// The checks then run from plain comparisons to libsndfile's own format check and, last, a trial
// encoding.
StatusOr<FileFormat> chooseRenderFormat(std::string_view path, const RenderSettings& settings) {
  const FileFormatInfo* byExtension = fileFormatForExtension(path);
  const FileFormatInfo& info =
      settings.format ? fileFormatInfo(*settings.format)
                      : (byExtension != nullptr ? *byExtension : fileFormatInfo(FileFormat::kAiff));
  // Only a known extension can contradict: "a.wav" with format=flac is refused, while "a.xyz" or a
  // name without an extension is written in whatever format was asked for.
  if (byExtension != nullptr && byExtension->format != info.format) {
    return Status(StatusCode::kInvalidArgument, std::string("the format ") + info.name +
                                                    " contradicts the extension of " +
                                                    std::string(path.substr(path.rfind('/') + 1)) +
                                                    ", which names " + byExtension->description);
  }
  const DataFormat& data = settings.data;
  if (data.sample != DataFormat::Sample::kDefault && !info.takesSampleType) {
    return Status(StatusCode::kInvalidArgument,
                  std::string(info.description) +
                      " has no sample type of its own to set; give it only a rate (@RATE)");
  }
  if (info.format == FileFormat::kOpus && data.rate != 0 && !isOpusRate(data.rate)) {
    return Status(StatusCode::kInvalidArgument,
                  "Opus is written at 8000, 12000, 16000, 24000 or 48000 Hz, not " +
                      std::to_string(data.rate));
  }
  // This has to stay ahead of the bit rate check, which divides by the number of channels.
  if (settings.channels < 1 || settings.channels > 2) {
    return Status(StatusCode::kInvalidArgument,
                  "speech is written in 1 or 2 channels, not " + std::to_string(settings.channels));
  }
  if (settings.quality >= 0 && !info.lossy) {
    return Status(
        StatusCode::kInvalidArgument,
        std::string(info.description) +
            " keeps every sample as it is and takes no quality; Ogg Vorbis, Opus and MP3 do");
  }
  if (settings.bitRate != 0) {
    if (info.format != FileFormat::kOpus) {
      return Status(StatusCode::kInvalidArgument,
                    std::string(info.description) + " takes no bit rate; Opus does");
    }
    // The limits apply to each channel while the setting is the total: 64000 in two channels is
    // checked as 32000.
    int perChannel = settings.bitRate / settings.channels;
    if (perChannel < kOpusMinBitRate || perChannel > kOpusMaxBitRate) {
      return Status(StatusCode::kInvalidArgument, "Opus takes " + std::to_string(kOpusMinBitRate) +
                                                      " to " + std::to_string(kOpusMaxBitRate) +
                                                      " bits per second per channel, not " +
                                                      std::to_string(perChannel));
    }
  }
  if (!settings.subtitles.empty()) {
    std::string extension = lower(settings.subtitles.substr(settings.subtitles.rfind('.') + 1));
    // Without a dot, the substring above is the whole name, so a file called just "vtt" would pass
    // as an extension if this test were missing.
    if (settings.subtitles.find('.') == std::string::npos ||
        (extension != "vtt" && extension != "srt")) {
      return Status(StatusCode::kInvalidArgument,
                    "the captions file " + settings.subtitles +
                        " is neither WebVTT (.vtt) nor SubRip (.srt)");
    }
  }
  SF_INFO check{};
  check.channels = settings.channels;
  // With no rate asked for, the check uses the one that fileSampleRate gives for 22050 Hz speech
  // in this format.
  check.samplerate = data.rate != 0 ? data.rate : fileSampleRate(info.format, 22050);
  check.format = sndfileFormatFor(info.format, data);
  if (!sf_format_check(&check)) {
    return Status(StatusCode::kInvalidArgument,
                  std::string(info.description) + " cannot hold " +
                      (data.sample != DataFormat::Sample::kDefault ||
                               data.endian != DataFormat::Endian::kDefault
                           ? "the samples " +
                                 dataFormatText(DataFormat{data.sample, data.bits, data.endian, 0})
                           : std::string("these samples")) +
                      " at " + std::to_string(check.samplerate) + " Hz");
  }
  // MPEG audio has nine rates by its standard; a trial of libsndfile's MP3 writer at another
  // would leave the encoder it made behind.
  if (info.format == FileFormat::kMp3 && data.rate != 0 && !isMpegRate(data.rate)) {
    return Status(StatusCode::kInvalidArgument, std::string(info.description) +
                                                    " cannot be written at " +
                                                    std::to_string(data.rate) + " Hz");
  }
  // The trial is run only for an explicit rate, and only for the lossy formats other than MP3.
  if (info.lossy && info.format != FileFormat::kMp3 && data.rate != 0 &&
      !writerTakesRate(info, data.rate)) {
    return Status(StatusCode::kInvalidArgument, std::string(info.description) +
                                                    " cannot be written at " +
                                                    std::to_string(data.rate) + " Hz");
  }
  return info.format;
}

// Starts from the table's libsndfile code and replaces the sample type and byte order only where
// `data` sets them. AIFF with LEI16 keeps 16-bit PCM and gains the little-endian flag; WAV with
// LEI16 comes back as the table has it.
int sndfileFormatFor(FileFormat format, const DataFormat& data) {
  int sf = fileFormatInfo(format).sndfileFormat;
  int subtype = sampleSubtype(data);
  if (subtype != 0) sf = (sf & ~SF_FORMAT_SUBMASK) | subtype;
  // A format's own byte order is left to libsndfile, which then writes the plain form of the
  // format (AIFF rather than AIFC, RIFF rather than RIFX); FLAC has no byte order at all.
  const DataFormat::Endian own = format == FileFormat::kWav || format == FileFormat::kRaw
                                     ? DataFormat::Endian::kLittle
                                     : DataFormat::Endian::kBig;
  if (format == FileFormat::kFlac || data.endian == own) return sf;
  if (data.endian == DataFormat::Endian::kLittle) {
    // The old order bits are cleared before the new ones go in, because libsndfile's byte order is
    // a field and not separate flags: raw PCM already carries the little-endian value, and adding
    // the big-endian one to it would give a third meaning. A default byte order takes neither
    // branch.
    sf = (sf & ~SF_FORMAT_ENDMASK) | SF_ENDIAN_LITTLE;
  } else if (data.endian == DataFormat::Endian::kBig) {
    sf = (sf & ~SF_FORMAT_ENDMASK) | SF_ENDIAN_BIG;
  }
  return sf;
}

}  // namespace zqv::audio

#include "engine/audio/AudioFile.h"

#include <fcntl.h>
#include <limits.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace zqv::audio {
namespace {

std::string lowerExtension(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  // A leading dot names a hidden file, not an extension.
  if (dot == (slash == std::string::npos ? 0 : slash + 1)) return {};
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

// libsndfile's major format and subformat for each file format.
int sndfileFormat(FileFormat format) {
  switch (format) {
    case FileFormat::kAiff:
      return SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    case FileFormat::kWav:
      return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    case FileFormat::kFlac:
      return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    case FileFormat::kOggVorbis:
      return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case FileFormat::kOpus:
      return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    case FileFormat::kMp3:
      return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    case FileFormat::kCaf:
      return SF_FORMAT_CAF | SF_FORMAT_PCM_16;
  }
  return SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string errnoText(int error) { return std::strerror(error); }

// The name of the temporary file for `leaf`: hidden, unique, and within the length a name may
// have however long `leaf` is.
std::string temporaryName(const std::string& leaf, std::mt19937_64& random) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = "." + leaf.substr(0, 200) + ".";
  for (int i = 0; i < 6; ++i) name.push_back(kLetters[random() % (sizeof kLetters - 1)]);
  name += ".tmp";
  return name;
}

// Writes a file through libsndfile's virtual I/O onto a descriptor, so that every write the
// library makes, including those it makes while closing, is checked here.
class SndfileWriter final : public AudioFileWriter {
 public:
  // A writer onto `file`. With a folder, `file` is a temporary file (anonymous when `temporary`
  // is empty) that finish() puts in place under `leaf`; without one (-1), `file` is the target
  // itself, written in place as a stream.
  SndfileWriter(std::string path, int folder, std::string leaf, int file, std::string temporary)
      : path_(std::move(path)),
        folder_(folder),
        leaf_(std::move(leaf)),
        file_(file),
        temporary_(std::move(temporary)) {
    inPlace_ = folder_ < 0;
    seekable_ = !inPlace_ || ::lseek(file_, 0, SEEK_CUR) >= 0;
  }

  ~SndfileWriter() override {
    if (!finished_) abandon();
    if (resampler_ != nullptr) src_delete(resampler_);
    if (folder_ >= 0) ::close(folder_);
  }

  bool open(FileFormat format, int sampleRate, std::string* error) {
    int fileRate = fileSampleRate(format, sampleRate);
    SF_INFO info{};
    info.samplerate = fileRate;
    info.channels = 1;
    info.format = sndfileFormat(format);
    if (!sf_format_check(&info)) {
      *error = std::string("libsndfile cannot write ") + formatName(format) + " files at " +
               std::to_string(fileRate) + " Hz";
      return false;
    }
    if (!seekable_) {
      // libsndfile rewrites a header by seeking back to it when it closes the file; where
      // nothing can seek, a WAV file gets a header of its own that says "as long as it goes"
      // and the samples follow it raw, and formats whose header must be rewritten are refused.
      if (format == FileFormat::kWav) {
        if (!writeStreamingWavHeader(fileRate)) {
          *error = writeError();
          return false;
        }
        info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
      } else if (!streams(format)) {
        *error = std::string("a ") + formatName(format) + " file cannot be written to " +
                 quoted(path_) +
                 ", which cannot seek; wav, flac, ogg and opus files can be written there";
        return false;
      }
    }
    if (fileRate != sampleRate) {
      int status = 0;
      resampler_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &status);
      if (resampler_ == nullptr) {
        *error = std::string("cannot make a resampler: ") + src_strerror(status);
        return false;
      }
      ratio_ = static_cast<double>(fileRate) / sampleRate;
    }
    static SF_VIRTUAL_IO io = {&SndfileWriter::length, &SndfileWriter::seek, &SndfileWriter::read,
                               &SndfileWriter::writeBytes, &SndfileWriter::tell};
    sndfile_ = sf_open_virtual(&io, SFM_WRITE, &info, this);
    if (sndfile_ == nullptr) {
      *error = "libsndfile cannot write " + quoted(path_) + ": " + openError();
      return false;
    }
    return true;
  }

  bool write(const std::int16_t* samples, std::size_t frames) override {
    if (!writable()) return false;
    if (resampler_ == nullptr) {
      // Written in pieces so that a count never overflows libsndfile's signed frame count.
      std::size_t done = 0;
      while (done < frames) {
        std::size_t piece = std::min<std::size_t>(frames - done, 1u << 20);
        sf_count_t n = sf_writef_short(sndfile_, samples + done, static_cast<sf_count_t>(piece));
        if (n != static_cast<sf_count_t>(piece)) return fail(writeError());
        done += piece;
        framesWritten_ += piece;
      }
      return true;
    }
    std::size_t done = 0;
    while (done < frames) {
      std::size_t piece = std::min<std::size_t>(frames - done, kResampleFrames);
      input_.resize(piece);
      src_short_to_float_array(samples + done, input_.data(), static_cast<int>(piece));
      if (!resample(input_.data(), piece, false)) return false;
      done += piece;
      framesWritten_ += piece;
    }
    return true;
  }

  bool finish(std::string* error) override {
    if (finished_ || abandoned_) {
      if (error != nullptr) *error = "the file " + quoted(path_) + " was already closed";
      return false;
    }
    bool ok = !failed_;
    if (ok && resampler_ != nullptr) ok = resample(nullptr, 0, true);
    if (sndfile_ != nullptr) {
      int status = sf_close(sndfile_);
      sndfile_ = nullptr;
      if (ok && ioError_ != 0) {
        ok = fail(writeError());
      } else if (ok && status != 0) {
        ok = fail("closing " + quoted(path_) + " failed: " + sf_error_number(status));
      }
    }
    if (ok && !inPlace_ && ::fsync(file_) != 0)
      ok = fail("flushing " + quoted(path_) + " failed: " + errnoText(errno));
    if (ok && !inPlace_) ok = putInPlace();
    if (file_ >= 0) {
      int status = ::close(file_);
      file_ = -1;
      if (ok && status != 0) ok = fail("closing " + quoted(path_) + " failed: " + errnoText(errno));
    }
    if (!ok) {
      removeTemporary();
      abandoned_ = true;
      if (error != nullptr) *error = error_;
      return false;
    }
    // The rename is made durable too. It has already happened, so a failure here is not a
    // failure of the render (the finished file is in place under its name).
    if (folder_ >= 0) (void)::fsync(folder_);
    finished_ = true;
    return true;
  }

  void abandon() override {
    if (finished_ || abandoned_) return;
    abandoned_ = true;
    if (sndfile_ != nullptr) {
      sf_close(sndfile_);
      sndfile_ = nullptr;
    }
    if (file_ >= 0) {
      ::close(file_);
      file_ = -1;
    }
    removeTemporary();
  }

  std::uint64_t framesWritten() const override { return framesWritten_; }

 private:
  static constexpr std::size_t kResampleFrames = 4096;

  bool writable() {
    if (finished_ || abandoned_) {
      error_ = "the file " + quoted(path_) + " was already closed";
      return false;
    }
    return !failed_;
  }

  bool fail(std::string message) {
    if (!failed_) error_ = std::move(message);
    failed_ = true;
    return false;
  }

  std::string openError() const {
    if (ioError_ != 0) return errnoText(ioError_);
    return sf_strerror(nullptr);
  }

  std::string writeError() const {
    return "writing " + quoted(path_) +
           " failed: " + (ioError_ != 0 ? errnoText(ioError_) : std::string(sf_strerror(sndfile_)));
  }

  // Feeds `frames` samples (none at the end) through the resampler and writes what it gives.
  bool resample(const float* in, std::size_t frames, bool last) {
    output_.resize(static_cast<std::size_t>(kResampleFrames * ratio_) + 256);
    SRC_DATA data{};
    data.data_in = in;
    data.input_frames = static_cast<long>(frames);
    data.src_ratio = ratio_;
    data.end_of_input = last ? 1 : 0;
    for (;;) {
      data.data_out = output_.data();
      data.output_frames = static_cast<long>(output_.size());
      int status = src_process(resampler_, &data);
      if (status != 0) return fail(std::string("resampling failed: ") + src_strerror(status));
      if (data.output_frames_gen > 0) {
        sf_count_t n = sf_writef_float(sndfile_, output_.data(), data.output_frames_gen);
        if (n != data.output_frames_gen) return fail(writeError());
      }
      data.data_in += data.input_frames_used;
      data.input_frames -= data.input_frames_used;
      if (data.input_frames == 0 && (!last || data.output_frames_gen == 0)) return true;
    }
  }

  void removeTemporary() {
    if (!temporary_.empty()) ::unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
  }

  // Gives the finished temporary file its name. An anonymous one is linked in directly where
  // nothing has that name yet, or else under a temporary name first; a named one is then
  // renamed over whatever has the name, in one step.
  bool putInPlace() {
    if (temporary_.empty()) {
      std::string self = "/proc/self/fd/" + std::to_string(file_);
      if (::linkat(AT_FDCWD, self.c_str(), folder_, leaf_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
      }
      if (errno != EEXIST) {
        return fail("cannot put the finished file in place at " + quoted(path_) + ": " +
                    errnoText(errno));
      }
      std::random_device seed;
      std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
      for (int attempt = 0; attempt < 100 && temporary_.empty(); ++attempt) {
        std::string name = temporaryName(leaf_, random);
        if (::linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          temporary_ = name;
        } else if (errno != EEXIST) {
          break;
        }
      }
      if (temporary_.empty()) {
        return fail("cannot put the finished file in place at " + quoted(path_) + ": " +
                    errnoText(errno));
      }
    }
    if (::renameat(folder_, temporary_.c_str(), folder_, leaf_.c_str()) != 0) {
      return fail("cannot rename the finished file to " + quoted(path_) + ": " + errnoText(errno));
    }
    temporary_.clear();
    return true;
  }

  // The 44-byte header of a WAV file of 16-bit mono samples whose length is not known: its
  // sizes are the largest that players take as "to the end of the stream".
  bool writeStreamingWavHeader(int rate) {
    constexpr std::uint32_t kDataSize = 0x7ffff000;
    const std::uint16_t channels = 1;
    const std::uint16_t bits = 16;
    const std::uint16_t blockAlign = channels * bits / 8;
    std::array<unsigned char, 44> header{};
    std::size_t at = 0;
    auto text = [&](const char* four) {
      for (int i = 0; i < 4; ++i) header[at++] = static_cast<unsigned char>(four[i]);
    };
    auto little = [&](std::uint32_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) header[at++] = static_cast<unsigned char>(value >> (8 * i));
    };
    text("RIFF");
    little(kDataSize + 36, 4);
    text("WAVE");
    text("fmt ");
    little(16, 4);
    little(1, 2);  // integer PCM
    little(channels, 2);
    little(static_cast<std::uint32_t>(rate), 4);
    little(static_cast<std::uint32_t>(rate) * blockAlign, 4);
    little(blockAlign, 2);
    little(bits, 2);
    text("data");
    little(kDataSize, 4);
    return writeBytes(header.data(), static_cast<sf_count_t>(header.size()), this) ==
           static_cast<sf_count_t>(header.size());
  }

  static bool streams(FileFormat format) {
    return format == FileFormat::kFlac || format == FileFormat::kOggVorbis ||
           format == FileFormat::kOpus;
  }

  // libsndfile's virtual I/O, on the temporary file's descriptor.
  // Where nothing can seek, the length and position are the bytes written so far, and every
  // seek fails.
  static sf_count_t length(void* self) {
    auto* writer = static_cast<SndfileWriter*>(self);
    if (!writer->seekable_) return writer->bytesWritten_;
    struct stat status;
    if (::fstat(writer->file_, &status) != 0) return -1;
    return status.st_size;
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto* writer = static_cast<SndfileWriter*>(self);
    if (!writer->seekable_) return -1;
    return ::lseek(writer->file_, static_cast<off_t>(offset), whence);
  }
  static sf_count_t tell(void* self) {
    auto* writer = static_cast<SndfileWriter*>(self);
    if (!writer->seekable_) return writer->bytesWritten_;
    return ::lseek(writer->file_, 0, SEEK_CUR);
  }
  static sf_count_t read(void* buffer, sf_count_t count, void* self) {
    auto* writer = static_cast<SndfileWriter*>(self);
    auto* bytes = static_cast<char*>(buffer);
    sf_count_t done = 0;
    while (done < count) {
      ssize_t n = ::read(writer->file_, bytes + done, static_cast<std::size_t>(count - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    return done;
  }
  static sf_count_t writeBytes(const void* buffer, sf_count_t count, void* self) {
    auto* writer = static_cast<SndfileWriter*>(self);
    const auto* bytes = static_cast<const char*>(buffer);
    sf_count_t done = 0;
    while (done < count) {
      ssize_t n = ::write(writer->file_, bytes + done, static_cast<std::size_t>(count - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that makes no progress is as much a failure as one that reports an error.
        if (writer->ioError_ == 0) writer->ioError_ = n < 0 ? errno : ENOSPC;
        break;
      }
      done += n;
    }
    writer->bytesWritten_ += done;
    return done;
  }

  const std::string path_;
  int folder_;
  const std::string leaf_;
  int file_;
  std::string temporary_;  // empty for an anonymous temporary file, and once it is in place
  bool inPlace_ = false;
  bool seekable_ = true;
  sf_count_t bytesWritten_ = 0;
  SNDFILE* sndfile_ = nullptr;
  SRC_STATE* resampler_ = nullptr;
  double ratio_ = 1.0;
  std::vector<float> input_;
  std::vector<float> output_;
  std::uint64_t framesWritten_ = 0;
  int ioError_ = 0;
  bool failed_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
  std::string error_;
};

}  // namespace

FileFormat formatForPath(const std::string& path) {
  std::string extension = lowerExtension(path);
  if (extension == "wav") return FileFormat::kWav;
  if (extension == "flac") return FileFormat::kFlac;
  if (extension == "ogg" || extension == "oga") return FileFormat::kOggVorbis;
  if (extension == "opus") return FileFormat::kOpus;
  if (extension == "mp3") return FileFormat::kMp3;
  if (extension == "caf") return FileFormat::kCaf;
  return FileFormat::kAiff;
}

const char* formatName(FileFormat format) {
  switch (format) {
    case FileFormat::kAiff:
      return "aiff";
    case FileFormat::kWav:
      return "wav";
    case FileFormat::kFlac:
      return "flac";
    case FileFormat::kOggVorbis:
      return "ogg";
    case FileFormat::kOpus:
      return "opus";
    case FileFormat::kMp3:
      return "mp3";
    case FileFormat::kCaf:
      return "caf";
  }
  return "aiff";
}

int fileSampleRate(FileFormat format, int sampleRate) {
  if (format != FileFormat::kOpus) return sampleRate;
  for (int rate : {8000, 12000, 16000, 24000, 48000}) {
    if (rate >= sampleRate) return rate;
  }
  return 48000;
}

AudioFileWriter::~AudioFileWriter() = default;

namespace {

std::string leafOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The name that writing to `path` finally writes: symbolic links are followed, also one whose
// target does not exist yet, so that the file takes the place of what a link points to and the
// link stays. False with `why` set for a loop of links.
bool finalName(const std::string& path, std::string* out, std::string* why) {
  std::string current = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat status;
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      *out = current;
      return true;
    }
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
      *out = current;
      return true;
    }
    std::string target(buffer.data(), static_cast<std::size_t>(n));
    current = target[0] == '/' ? target : folderOf(current) + "/" + target;
  }
  *why = "cannot write " + quoted(path) + ": " + errnoText(ELOOP);
  return false;
}

// True when anonymous temporary files can be linked in by name through /proc.
bool canLinkAnonymousFiles() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

}  // namespace

std::unique_ptr<AudioFileWriter> AudioFileWriter::create(const std::string& path, FileFormat format,
                                                         int sampleRate, std::string* error) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  if (path.empty()) {
    why = "no file path was given";
    return nullptr;
  }
  if (sampleRate <= 0) {
    why = "the sample rate " + std::to_string(sampleRate) + " is not positive";
    return nullptr;
  }
  std::string leaf = leafOf(path);
  struct stat status;
  bool exists = ::stat(path.c_str(), &status) == 0;
  if (leaf.empty() || leaf == "." || leaf == ".." || (exists && S_ISDIR(status.st_mode))) {
    why = quoted(path) + " is a folder, not a file";
    return nullptr;
  }
  if (exists && !S_ISREG(status.st_mode)) {
    // A FIFO, a device or a socket is written in place, as a stream: it is never replaced.
    // Opening a FIFO waits for its reader.
    int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (file < 0) {
      why = "cannot open " + quoted(path) + " for writing: " + errnoText(errno);
      return nullptr;
    }
    auto writer = std::make_unique<SndfileWriter>(path, -1, leaf, file, std::string());
    if (!writer->open(format, sampleRate, &why)) return nullptr;
    return writer;
  }

  // A new or regular file is made beside its final name and put in place when finished.
  std::string target;
  if (!finalName(path, &target, &why)) return nullptr;
  leaf = leafOf(target);
  std::string folderPath = folderOf(target);
  int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    int cause = errno;
    if (cause == ENOENT) {
      why = "the folder " + quoted(folderPath) + " does not exist";
    } else if (cause == ENOTDIR) {
      why = quoted(folderPath) + " is not a folder";
    } else {
      why = "cannot open the folder " + quoted(folderPath) + ": " + errnoText(cause);
    }
    return nullptr;
  }
  struct stat old;
  bool replacing =
      ::fstatat(folder, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);

  // An anonymous file, where the file system has them, leaves nothing behind if the process is
  // killed; elsewhere a hidden name, made with O_EXCL, which never follows a symbolic link.
  std::string temporary;
  int file = -1;
  int cause = 0;
  if (canLinkAnonymousFiles()) {
    file = ::openat(folder, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
    cause = errno;
  }
  if (file < 0 && (cause == 0 || cause == EOPNOTSUPP || cause == EISDIR || cause == EINVAL ||
                   cause == ENOENT)) {
    std::random_device seed;
    std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
    for (int attempt = 0; attempt < 100 && file < 0; ++attempt) {
      temporary = temporaryName(leaf, random);
      file = ::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
      cause = errno;
      if (file < 0 && cause != EEXIST) break;
    }
    if (file < 0) temporary.clear();
  }
  if (file < 0) {
    why = "cannot create a file in the folder " + quoted(folderPath) + ": " + errnoText(cause);
    ::close(folder);
    return nullptr;
  }
  if (replacing) {
    // The new file keeps the old one's owner (where this process may give it) and mode.
    struct stat made;
    if (::fstat(file, &made) == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid)) {
      (void)::fchown(file, old.st_uid, old.st_gid);
    }
    (void)::fchmod(file, old.st_mode & 07777);
  }
  auto writer = std::make_unique<SndfileWriter>(path, folder, leaf, file, temporary);
  if (!writer->open(format, sampleRate, &why)) return nullptr;  // the destructor cleans up
  return writer;
}

}  // namespace zqv::audio

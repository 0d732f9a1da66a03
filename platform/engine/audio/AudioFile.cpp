#include "engine/audio/AudioFile.h"

#include <fcntl.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  SndfileWriter(std::string path, int folder, int file, std::string temporary)
      : path_(std::move(path)), folder_(folder), file_(file), temporary_(std::move(temporary)) {}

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
    if (ok && ::fsync(file_) != 0)
      ok = fail("flushing " + quoted(path_) + " failed: " + errnoText(errno));
    if (file_ >= 0) {
      int status = ::close(file_);
      file_ = -1;
      if (ok && status != 0) ok = fail("closing " + quoted(path_) + " failed: " + errnoText(errno));
    }
    std::string leaf = leafOf(path_);
    if (ok && ::renameat(folder_, temporary_.c_str(), folder_, leaf.c_str()) != 0) {
      ok = fail("cannot rename the finished file to " + quoted(path_) + ": " + errnoText(errno));
    }
    if (!ok) {
      removeTemporary();
      abandoned_ = true;
      if (error != nullptr) *error = error_;
      return false;
    }
    // The rename is made durable too. It has already happened, so a failure here is not a
    // failure of the render (the finished file is in place under its name).
    (void)::fsync(folder_);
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

  static std::string leafOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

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

  // libsndfile's virtual I/O, on the temporary file's descriptor.
  static sf_count_t length(void* self) {
    struct stat status;
    if (::fstat(static_cast<SndfileWriter*>(self)->file_, &status) != 0) return -1;
    return status.st_size;
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    return ::lseek(static_cast<SndfileWriter*>(self)->file_, static_cast<off_t>(offset), whence);
  }
  static sf_count_t tell(void* self) {
    return ::lseek(static_cast<SndfileWriter*>(self)->file_, 0, SEEK_CUR);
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
    return done;
  }

  const std::string path_;
  int folder_;
  int file_;
  std::string temporary_;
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
  std::string leaf = SndfileWriter::leafOf(path);
  struct stat status;
  if (leaf.empty() || leaf == "." || leaf == ".." ||
      (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
    why = quoted(path) + " is a folder, not a file";
    return nullptr;
  }
  std::size_t slash = path.rfind('/');
  std::string folderPath = slash == std::string::npos ? "."
                           : slash == 0               ? "/"
                                                      : path.substr(0, slash);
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
  // The temporary file is made with O_EXCL, which never follows a symbolic link, and the
  // rename replaces a link under the asked name rather than writing through it: the file
  // always lands in the asked folder.
  std::random_device seed;
  std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  std::string temporary;
  int file = -1;
  for (int attempt = 0; attempt < 100 && file < 0; ++attempt) {
    temporary = temporaryName(leaf, random);
    file = ::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
    if (file < 0 && errno != EEXIST) break;
  }
  if (file < 0) {
    why = "cannot create a file in the folder " + quoted(folderPath) + ": " + errnoText(errno);
    ::close(folder);
    return nullptr;
  }
  auto writer = std::make_unique<SndfileWriter>(path, folder, file, temporary);
  if (!writer->open(format, sampleRate, &why)) return nullptr;  // the destructor cleans up
  return writer;
}

}  // namespace zqv::audio

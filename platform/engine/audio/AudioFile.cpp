#include "engine/audio/AudioFile.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "engine/audio/FlacEncoder.h"
#include "engine/audio/Mp3Encoder.h"
#include "engine/audio/OpusEncoder.h"
#include "engine/audio/VorbisEncoder.h"
#include "internal/ThreadSafety.h"
#include "internal/Threads.h"

namespace zqv::audio {
namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string errnoText(int error) { return std::strerror(error); }

// Starts the kernel writing a file's pages to disk as they are written, on a thread of its own,
// so that the flush that finishes a file has little left to wait for: a long render's file
// would otherwise be written out only once it is flushed, gigabytes after the render's last
// sample, and the writer never waits for the disk itself (starting the write-out waits where
// the disk's queue is full).
class Writeback {
 public:
  // Starts the write-out of bytes [from, to) of `fd`.
  void start(int fd, off_t from, off_t to) {
    MutexLock lock(mutex_);
    if (!running_) {
      // Never joined: the thread lives as long as the process, which may end while it waits.
      // This runs inside libsndfile's write callback, where no exception may go: without a
      // thread the pages are written out by the flush that finishes the file, as they would be
      // without this class.
      if (!platform::startDetachedThread("the file write-out thread", [this] { loop(); }).ok()) {
        return;
      }
      running_ = true;
    }
    if (!queue_.empty() && queue_.back().fd == fd && queue_.back().to == from) {
      queue_.back().to = to;
    } else {
      queue_.push_back({fd, from, to});
    }
    cv_.notify_one();
  }

  // Forgets what was asked for `fd` and waits for what is under way on it, so that the
  // descriptor may be flushed, closed and its number reused.
  void forget(int fd) {
    UniqueLock lock(mutex_);
    std::erase_if(queue_, [fd](const Range& range) { return range.fd == fd; });
    while (busyFd_ == fd) doneCv_.wait(lock.native());
  }

 private:
  struct Range {
    int fd;
    off_t from;
    off_t to;
  };

  void loop() {
    UniqueLock lock(mutex_);
    for (;;) {
      while (queue_.empty()) cv_.wait(lock.native());
      const Range range = queue_.front();
      queue_.pop_front();
      busyFd_ = range.fd;
      lock.unlock();
      // Only a start: a failure shows, if it matters, in the flush that finishes the file.
      (void)::sync_file_range(range.fd, range.from, range.to - range.from, SYNC_FILE_RANGE_WRITE);
      lock.lock();
      busyFd_ = -1;
      doneCv_.notify_all();
    }
  }

  Mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable doneCv_;
  std::deque<Range> queue_ ZQV_GUARDED_BY(mutex_);
  int busyFd_ ZQV_GUARDED_BY(mutex_) = -1;
  bool running_ ZQV_GUARDED_BY(mutex_) = false;
};

Writeback& writeback() {
  // Never destroyed: its thread may still run while the process ends.
  static auto* instance = new Writeback;
  return *instance;
}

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
    // Written in place, the file is seeked in only from its very start: a descriptor handed on
    // at another offset, or for appending (a shell's >>), takes the audio as a stream after
    // what it holds, which a header rewritten at offset 0 would overwrite.
    const int flags = ::fcntl(file_, F_GETFL);
    seekable_ =
        !inPlace_ || (::lseek(file_, 0, SEEK_CUR) == 0 && flags >= 0 && (flags & O_APPEND) == 0);
  }

  ~SndfileWriter() override {
    if (!finished_) abandon();
    if (resampler_ != nullptr) soxr_delete(resampler_);
    if (folder_ >= 0) ::close(folder_);
  }

  Status open(const RenderSettings& settings, int sampleRate) {
    const FileFormat format = *settings.format;
    const FileFormatInfo& about = fileFormatInfo(format);
    needsAFrame_ = format == FileFormat::kAiff || format == FileFormat::kFlac ||
                   format == FileFormat::kMp3 || format == FileFormat::kOpus ||
                   format == FileFormat::kOggVorbis;
    const int fileRate =
        settings.data.rate != 0 ? settings.data.rate : fileSampleRate(format, sampleRate);
    channels_ = settings.channels;
    SF_INFO info{};
    info.samplerate = fileRate;
    info.channels = channels_;
    info.format = sndfileFormatFor(format, settings.data);
    if (!sf_format_check(&info)) {
      return Status(StatusCode::kInvalidArgument,
                    std::string("libsndfile cannot write ") + about.description + " files of " +
                        (settings.data.sample != DataFormat::Sample::kDefault
                             ? dataFormatText(settings.data) + " "
                             : std::string()) +
                        "at " + std::to_string(fileRate) + " Hz");
    }
    if (!seekable_) {
      // libsndfile rewrites a header by seeking back to it when it closes the file. Where
      // nothing can seek, WAV and AU files get a header of their own that says "as long as it
      // goes" and the samples follow it raw; formats whose header must be rewritten are refused.
      if (format == FileFormat::kWav || format == FileFormat::kAu) {
        if (Status header = writeStreamingHeader(format, info.format, fileRate); !header.ok()) {
          return header;
        }
        info.format = (info.format & SF_FORMAT_SUBMASK) | SF_FORMAT_RAW |
                      (format == FileFormat::kWav ? SF_ENDIAN_LITTLE : SF_ENDIAN_BIG);
      } else if (!about.canStream) {
        std::string streaming;
        for (const FileFormatInfo& each : fileFormats()) {
          if (each.canStream) streaming += std::string(streaming.empty() ? "" : ", ") + each.name;
        }
        return Status(StatusCode::kInvalidArgument,
                      std::string("a ") + about.description + " file cannot be written to " +
                          quoted(path_) + ", which cannot seek; these formats can: " + streaming);
      }
    }
    if (fileRate != sampleRate) {
      soxr_error_t failure = nullptr;
      soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
      soxr_quality_spec_t quality = soxr_quality_spec(kResamplerQuality, 0);
      resampler_ = soxr_create(sampleRate, fileRate, 1, &failure, &io, &quality, nullptr);
      if (resampler_ == nullptr || failure != nullptr) {
        return Status(failure ? StatusCode::kInternal : StatusCode::kResourceExhausted,
                      std::string("cannot make a resampler: ") + (failure ? failure : "no memory"));
      }
      ratio_ = static_cast<double>(fileRate) / sampleRate;
    }
    // 16-bit FLAC at the samples' own rate, the common case, is encoded on several threads
    // (FlacEncoder.h); other FLAC files by libsndfile on this one.
    if (format == FileFormat::kFlac && resampler_ == nullptr &&
        (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
      return openFlac(fileRate);
    }
    // Ogg Opus of one or two channels too, with a complexity of our choice; Ogg Vorbis, and MP3
    // of one or two channels (VorbisEncoder.h, Mp3Encoder.h).
    if (format == FileFormat::kOpus && channels_ <= 2) return openOpus(fileRate, settings);
    if (format == FileFormat::kOggVorbis) return openVorbis(fileRate, settings);
    if (format == FileFormat::kMp3 && channels_ <= 2) return openMp3(fileRate, settings);
    static SF_VIRTUAL_IO io = {&SndfileWriter::length, &SndfileWriter::seek, &SndfileWriter::read,
                               &SndfileWriter::writeBytes, &SndfileWriter::tell};
    sndfile_ = sf_open_virtual(&io, SFM_WRITE, &info, this);
    if (sndfile_ == nullptr) {
      return Status(writeErrorCode(),
                    "libsndfile cannot write " + quoted(path_) + ": " + openError());
    }
    return applyCodecSettings(format, settings);
  }

  bool write(const std::int16_t* samples, std::size_t frames) override {
    if (!writable()) return false;
    std::size_t done = 0;
    while (done < frames) {
      // In pieces, so that a count never overflows libsndfile's signed frame count and the
      // buffers stay small.
      std::size_t piece = std::min<std::size_t>(frames - done, kPieceFrames);
      const std::int16_t* in = samples + done;
      if (resampler_ != nullptr) {
        if (!resample(in, piece)) return false;
      } else if (channels_ == 1) {
        if (!writeShorts(in, piece)) return false;
      } else {
        spread_.resize(piece * static_cast<std::size_t>(channels_));
        for (std::size_t i = 0; i < piece; ++i) {
          for (int c = 0; c < channels_; ++c) spread_[i * channels_ + c] = in[i];
        }
        if (!writeShorts(spread_.data(), piece)) return false;
      }
      if (ioError_ != 0) return fail(writeError(), writeErrorCode());
      done += piece;
      framesWritten_ += piece;
    }
    return true;
  }

  Status finish() override {
    if (finished_ || abandoned_) {
      return Status(StatusCode::kFailedPrecondition,
                    "the file " + quoted(path_) + " was already closed");
    }
    bool ok = !failed_;
    if (ok && resampler_ != nullptr) ok = resample(nullptr, 0);
    if (ok && needsAFrame_ && framesEncoded_ == 0) ok = writeSilentFrame();
    if (flac_ != nullptr || floatEncoder_ != nullptr) {
      if (ok) ok = encoded(flac_ != nullptr ? flac_->finish() : floatEncoder_->finish());
      flac_.reset();
      floatEncoder_.reset();
      flush();
      if (ok && ioError_ != 0) ok = fail(writeError(), writeErrorCode());
    }
    if (sndfile_ != nullptr) {
      int status = sf_close(sndfile_);
      sndfile_ = nullptr;
      flush();
      if (ok && ioError_ != 0) {
        ok = fail(writeError(), writeErrorCode());
      } else if (ok && status != 0) {
        ok = fail("closing " + quoted(path_) + " failed: " + sf_error_number(status),
                  StatusCode::kInternal);
      }
    }
    if (!inPlace_) writeback().forget(file_);
    if (ok && !inPlace_ && ::fsync(file_) != 0)
      ok = fail("flushing " + quoted(path_) + " failed: " + errnoText(errno), errnoCode());
    if (ok && !inPlace_) ok = putInPlace();
    if (file_ >= 0) {
      int status = ::close(file_);
      file_ = -1;
      if (ok && status != 0) {
        ok = fail("closing " + quoted(path_) + " failed: " + errnoText(errno), errnoCode());
      }
    }
    if (!ok) {
      removeTemporary();
      abandoned_ = true;
      return Status(errorCode_, error_);
    }
    // The rename is made durable too. It has already happened, so a failure here is not a
    // failure of the render (the finished file is in place under its name).
    if (folder_ >= 0) (void)::fsync(folder_);
    finished_ = true;
    return {};
  }

  void abandon() override {
    if (finished_ || abandoned_) return;
    abandoned_ = true;
    flac_.reset();
    floatEncoder_.reset();
    if (sndfile_ != nullptr) {
      sf_close(sndfile_);
      sndfile_ = nullptr;
    }
    if (file_ >= 0) {
      if (!inPlace_) writeback().forget(file_);
      ::close(file_);
      file_ = -1;
    }
    removeTemporary();
  }

  std::uint64_t framesWritten() const override { return framesWritten_; }
  Status lastError() const override { return failed_ ? Status(errorCode_, error_) : Status(); }

 private:
  static constexpr std::size_t kPieceFrames = 4096;
  // How much of a temporary file is written before the kernel is asked to write it out.
  static constexpr std::size_t kWritebackStep = 1024 * 1024;
  // libsoxr's high quality: closer to libsamplerate's best converter than its medium one, at a
  // thirtieth of the medium one's cost (AudioBench measures both).
  static constexpr unsigned long kResamplerQuality = SOXR_HQ;

  bool writable() {
    if (finished_ || abandoned_) {
      return fail("the file " + quoted(path_) + " was already closed",
                  StatusCode::kFailedPrecondition);
    }
    return !failed_;
  }

  bool fail(std::string message, StatusCode code) {
    if (!failed_) {
      error_ = std::move(message);
      errorCode_ = code;
    }
    failed_ = true;
    return false;
  }

  // What an encoder of our own answered: its own failure, or its sink's (the write's).
  bool encoded(const Status& status) {
    return status.ok() || fail(status.message(), status.code());
  }

  // Interleaved frames to the encoder.
  bool writeShorts(const std::int16_t* frames, std::size_t count) {
    if (flac_ != nullptr) {
      if (!encoded(flac_->write(frames, count))) return false;
    } else if (floatEncoder_ != nullptr) {
      spreadFloat_.resize(count * static_cast<std::size_t>(channels_));
      for (std::size_t i = 0; i < spreadFloat_.size(); ++i) spreadFloat_[i] = frames[i] / 32768.0f;
      return writeFloats(spreadFloat_.data(), count);
    } else if (sf_writef_short(sndfile_, frames, static_cast<sf_count_t>(count)) !=
               static_cast<sf_count_t>(count)) {
      return fail(writeError(), writeErrorCode());
    }
    framesEncoded_ += count;
    return true;
  }

  bool writeFloats(const float* frames, std::size_t count) {
    if (floatEncoder_ != nullptr) {
      if (!encoded(floatEncoder_->write(frames, count))) return false;
    } else if (sf_writef_float(sndfile_, frames, static_cast<sf_count_t>(count)) !=
               static_cast<sf_count_t>(count)) {
      return fail(writeError(), writeErrorCode());
    }
    framesEncoded_ += count;
    return true;
  }

  // Where an encoder of our own writes: through the same buffer as libsndfile does, and, where
  // the file can seek, at an offset (a header completed at the end). Either fails with the
  // write's failure.
  EncodedSink encodedSink() {
    EncodedSink sink;
    sink.append = [this](const unsigned char* bytes, std::size_t size) {
      if (writeBytes(bytes, static_cast<sf_count_t>(size), this) == static_cast<sf_count_t>(size))
        return Status();
      return Status(writeErrorCode(), writeError());
    };
    if (seekable_) {
      sink.overwrite = [this](std::uint64_t offset, const unsigned char* bytes, std::size_t size) {
        flush();
        for (std::size_t done = 0; done < size && ioError_ == 0;) {
          ssize_t n = ::pwrite(file_, bytes + done, size - done, static_cast<off_t>(offset + done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            ioError_ = n < 0 ? errno : ENOSPC;
          } else {
            done += static_cast<std::size_t>(n);
          }
        }
        return ioError_ == 0 ? Status() : Status(writeErrorCode(), writeError());
      };
    }
    return sink;
  }

  // An encoder of our own made into `into`, or why not: the settings refused (nothing has been
  // written then), or the write of its header failed.
  template <typename Encoder, typename Made>
  Status madeEncoder(StatusOr<std::unique_ptr<Made>> made, std::unique_ptr<Encoder>* into) {
    if (made.ok()) {
      *into = std::move(*made);
      return {};
    }
    if (ioError_ == 0) return made.status();
    return Status(writeErrorCode(), "cannot write " + quoted(path_) + ": " + errnoText(ioError_));
  }

  Status openFlac(int fileRate) {
    return madeEncoder(FlacEncoder::create(channels_, fileRate, kFlacCompressionLevel,
                                           platform::usableCores(), encodedSink()),
                       &flac_);
  }

  Status openOpus(int fileRate, const RenderSettings& settings) {
    const double quality = settings.quality >= 0 ? settings.quality : kDefaultOpusQuality;
    const int bitRate =
        settings.bitRate != 0
            ? settings.bitRate
            : channels_ * static_cast<int>(std::lround(
                              kOpusMinBitRate + quality * (kOpusMaxBitRate - kOpusMinBitRate)));
    return madeEncoder(OggOpusEncoder::create(channels_, fileRate, bitRate, kOpusComplexity,
                                              platform::usableCores(), encodedSink()),
                       &floatEncoder_);
  }

  Status openVorbis(int fileRate, const RenderSettings& settings) {
    const double quality = settings.quality >= 0 ? settings.quality : kDefaultVorbisQuality;
    return madeEncoder(
        VorbisEncoder::create(channels_, fileRate, quality, platform::usableCores(), encodedSink()),
        &floatEncoder_);
  }

  // LAME's variable bit rate from 0 (best) to 9.999, from the quality's 1 (best) to 0.
  Status openMp3(int fileRate, const RenderSettings& settings) {
    const double quality = settings.quality >= 0 ? settings.quality : kDefaultMp3Quality;
    return madeEncoder(
        Mp3Encoder::create(channels_, fileRate, std::min(9.999, (1.0 - quality) * 10.0),
                           platform::usableCores(), encodedSink()),
        &floatEncoder_);
  }

  std::string openError() const {
    if (ioError_ != 0) return errnoText(ioError_);
    return sf_strerror(nullptr);
  }

  static StatusCode errnoCode() { return statusCodeForErrno(errno); }
  StatusCode writeErrorCode() const {
    return ioError_ != 0 ? statusCodeForErrno(ioError_) : StatusCode::kInternal;
  }
  std::string writeError() const {
    return "writing " + quoted(path_) +
           " failed: " + (ioError_ != 0 ? errnoText(ioError_) : std::string(sf_strerror(sndfile_)));
  }

  // Feeds `frames` samples through the resampler and writes what it gives; with none (null),
  // drains what it still holds at the end.
  bool resample(const std::int16_t* in, std::size_t frames) {
    output_.resize(static_cast<std::size_t>(kPieceFrames * ratio_) + 256);
    std::size_t used = 0;
    for (;;) {
      std::size_t made = 0;
      soxr_error_t failure =
          soxr_process(resampler_, in != nullptr ? in + used : nullptr, frames - used, &usedNow_,
                       output_.data(), output_.size(), &made);
      if (failure != nullptr)
        return fail(std::string("resampling failed: ") + failure, StatusCode::kInternal);
      used += usedNow_;
      if (made > 0) {
        const float* out = output_.data();
        if (channels_ > 1) {
          spreadFloat_.resize(made * static_cast<std::size_t>(channels_));
          for (std::size_t i = 0; i < made; ++i) {
            for (int c = 0; c < channels_; ++c) spreadFloat_[i * channels_ + c] = output_[i];
          }
          out = spreadFloat_.data();
        }
        if (!writeFloats(out, made)) return false;
      }
      if (in != nullptr ? used >= frames : made == 0) return true;
    }
  }

  // An AIFF, FLAC, MP3 or Opus file of no frames at all is no file that readers take:
  // libsndfile writes FLAC's and MP3's headers with the first frame and ends an Opus stream only
  // after one, and sox finds no sample data in an AIFF file whose data are empty. A file
  // finished before its first sample (a render stopped at once, an empty text) gets one frame
  // of silence, so that it is a valid file of (next to) no audio.
  bool writeSilentFrame() {
    const std::vector<std::int16_t> silence(static_cast<std::size_t>(channels_), 0);
    if (!writeShorts(silence.data(), 1)) return false;
    return ioError_ == 0 || fail(writeError(), writeErrorCode());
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
        return fail(
            "cannot put the finished file in place at " + quoted(path_) + ": " + errnoText(errno),
            errnoCode());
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
        return fail(
            "cannot put the finished file in place at " + quoted(path_) + ": " + errnoText(errno),
            errnoCode());
      }
    }
    if (::renameat(folder_, temporary_.c_str(), folder_, leaf_.c_str()) != 0) {
      return fail("cannot rename the finished file to " + quoted(path_) + ": " + errnoText(errno),
                  errnoCode());
    }
    temporary_.clear();
    return true;
  }

  // The header of a WAV or AU file whose length is not known: WAV's sizes are the largest that
  // players take as "to the end of the stream", AU has a size that means "unknown".
  Status writeStreamingHeader(FileFormat format, int sndfileFormat, int rate) {
    int subtype = sndfileFormat & SF_FORMAT_SUBMASK;
    int endian = sndfileFormat & SF_FORMAT_ENDMASK;
    const bool isFloat = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
    const std::uint32_t bits = subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8 ? 8
                               : subtype == SF_FORMAT_PCM_16                              ? 16
                               : subtype == SF_FORMAT_PCM_24                              ? 24
                               : subtype == SF_FORMAT_DOUBLE                              ? 64
                                                                                          : 32;
    const std::uint32_t channels = static_cast<std::uint32_t>(channels_);
    std::vector<unsigned char> header;
    auto text = [&](const char* four) { header.insert(header.end(), four, four + 4); };
    auto little = [&](std::uint32_t value, int bytes) {
      for (int i = 0; i < bytes; ++i)
        header.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    auto big = [&](std::uint32_t value) {
      for (int i = 3; i >= 0; --i) header.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    if (format == FileFormat::kWav) {
      if (endian == SF_ENDIAN_BIG) {
        return Status(StatusCode::kInvalidArgument, "a big-endian WAV file cannot be written to " +
                                                        quoted(path_) + ", which cannot seek");
      }
      constexpr std::uint32_t kDataSize = 0x7ffff000;
      const std::uint32_t blockAlign = channels * bits / 8;
      text("RIFF");
      little(kDataSize + 36, 4);
      text("WAVE");
      text("fmt ");
      little(16, 4);
      little(isFloat ? 3 : 1, 2);  // IEEE float, or integer PCM
      little(channels, 2);
      little(static_cast<std::uint32_t>(rate), 4);
      little(static_cast<std::uint32_t>(rate) * blockAlign, 4);
      little(blockAlign, 2);
      little(bits, 2);
      text("data");
      little(kDataSize, 4);
    } else {
      if (endian == SF_ENDIAN_LITTLE || subtype == SF_FORMAT_PCM_U8) {
        return Status(StatusCode::kInvalidArgument,
                      "an AU file of these samples cannot be written to " + quoted(path_) +
                          ", which cannot seek");
      }
      const std::uint32_t encoding = subtype == SF_FORMAT_PCM_S8   ? 2
                                     : subtype == SF_FORMAT_PCM_16 ? 3
                                     : subtype == SF_FORMAT_PCM_24 ? 4
                                     : subtype == SF_FORMAT_PCM_32 ? 5
                                     : subtype == SF_FORMAT_FLOAT  ? 6
                                                                   : 7;
      text(".snd");
      big(24);          // where the samples start
      big(0xffffffff);  // their size: unknown
      big(encoding);
      big(static_cast<std::uint32_t>(rate));
      big(channels);
    }
    if (writeBytes(header.data(), static_cast<sf_count_t>(header.size()), this) !=
        static_cast<sf_count_t>(header.size())) {
      return Status(writeErrorCode(), writeError());
    }
    return {};
  }

  // The codec settings for speech, or those asked. A setting that the codec refuses is an
  // error: the file would not be what was asked.
  Status applyCodecSettings(FileFormat format, const RenderSettings& settings) {
    auto command = [&](int which, double value, const char* what) {
      if (sf_command(sndfile_, which, &value, sizeof value) == SF_TRUE) return Status();
      return Status(StatusCode::kInvalidArgument, std::string("libsndfile cannot set the ") + what +
                                                      " of " + quoted(path_) + ": " +
                                                      sf_strerror(sndfile_));
    };
    const FileFormatInfo& about = fileFormatInfo(format);
    const double quality = settings.quality >= 0 ? settings.quality : about.defaultQuality;
    switch (format) {
      case FileFormat::kFlac:
        return command(SFC_SET_COMPRESSION_LEVEL, kFlacCompressionLevel / 8.0, "FLAC level");
      case FileFormat::kOggVorbis:
        return command(SFC_SET_VBR_ENCODING_QUALITY, quality, "Vorbis quality");
      case FileFormat::kOpus: {
        // libsndfile sets Opus's bit rate from a compression level: 0 is 256 kbit/s per
        // channel, 1 is 6 kbit/s.
        double level = 1.0 - quality;
        if (settings.bitRate != 0) {
          double perChannel = static_cast<double>(settings.bitRate) / channels_;
          level = 1.0 - (perChannel - kOpusMinBitRate) / (kOpusMaxBitRate - kOpusMinBitRate);
        }
        return command(SFC_SET_COMPRESSION_LEVEL, std::clamp(level, 0.0, 1.0), "Opus bit rate");
      }
      case FileFormat::kMp3:
        return command(SFC_SET_COMPRESSION_LEVEL, 1.0 - quality, "MP3 quality");
      default:
        return {};
    }
  }

  // Sends what the buffer holds to the file; the first error is kept for the render's report.
  // A pipe whose reader went away fails the write with EPIPE instead of raising SIGPIPE, which
  // would end the host program: the signal is blocked in this thread while it writes, and one
  // that the write raised is taken back before it is unblocked.
  void flush() {
    sigset_t pipe;
    sigset_t before;
    if (inPlace_) {
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, &before);
    }
    flushBuffer();
    if (inPlace_) {
      if (ioError_ == EPIPE && !sigismember(&before, SIGPIPE)) {
        timespec none{0, 0};
        (void)sigtimedwait(&pipe, nullptr, &none);
      }
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
  }

  void flushBuffer() {
    std::size_t done = 0;
    while (done < buffer_.size() && ioError_ == 0) {
      ssize_t n = ::write(file_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write that makes no progress is as much a failure as one that reports an error.
      if (n <= 0) {
        ioError_ = n < 0 ? errno : ENOSPC;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    if (inPlace_ || ioError_ != 0) return;
    // A temporary file is written from its start on and seeked in only as libsndfile closes it.
    const off_t at = ::lseek(file_, 0, SEEK_CUR);
    if (at - writtenOut_ >= static_cast<off_t>(kWritebackStep)) {
      writeback().start(file_, writtenOut_, at);
      writtenOut_ = at;
    }
  }

  // libsndfile's virtual I/O, on the temporary file's descriptor.
  // libsndfile's writes are gathered into blocks of kFileWriteBlock bytes. Where nothing can
  // seek, the length and position are the bytes written so far, and every seek fails.
  static sf_count_t length(void* self) {
    auto* writer = static_cast<SndfileWriter*>(self);
    if (!writer->seekable_) return writer->bytesWritten_;
    writer->flush();
    struct stat status;
    if (::fstat(writer->file_, &status) != 0) return -1;
    return status.st_size;
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto* writer = static_cast<SndfileWriter*>(self);
    if (!writer->seekable_) return -1;
    writer->flush();
    return ::lseek(writer->file_, static_cast<off_t>(offset), whence);
  }
  static sf_count_t tell(void* self) {
    auto* writer = static_cast<SndfileWriter*>(self);
    if (!writer->seekable_) return writer->bytesWritten_;
    off_t at = ::lseek(writer->file_, 0, SEEK_CUR);
    return at < 0 ? at : at + static_cast<sf_count_t>(writer->buffer_.size());
  }
  static sf_count_t read(void* buffer, sf_count_t count, void* self) {
    auto* writer = static_cast<SndfileWriter*>(self);
    writer->flush();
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
    if (writer->ioError_ != 0) return 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    writer->buffer_.insert(writer->buffer_.end(), bytes, bytes + count);
    if (writer->buffer_.size() >= kFileWriteBlock) writer->flush();
    writer->bytesWritten_ += count;
    return count;
  }

  const std::string path_;
  int folder_;
  const std::string leaf_;
  int file_;
  std::string temporary_;  // empty for an anonymous temporary file, and once it is in place
  bool inPlace_ = false;
  bool seekable_ = true;
  sf_count_t bytesWritten_ = 0;
  off_t writtenOut_ = 0;  // of a temporary file: the bytes before this are being written out
  SNDFILE* sndfile_ = nullptr;
  std::unique_ptr<FlacEncoder> flac_;     // instead of libsndfile, for FLAC (see open())
  // Instead of libsndfile, for Opus, Ogg Vorbis and MP3 (see open()).
  std::unique_ptr<FloatEncoder> floatEncoder_;
  soxr_t resampler_ = nullptr;
  std::size_t usedNow_ = 0;
  double ratio_ = 1.0;
  int channels_ = 1;
  std::vector<float> output_;
  std::vector<std::int16_t> spread_;  // samples given, once for each channel
  std::vector<float> spreadFloat_;    // samples resampled, once for each channel
  std::vector<unsigned char> buffer_;
  std::uint64_t framesWritten_ = 0;
  std::uint64_t framesEncoded_ = 0;  // frames given to libsndfile, after resampling
  bool needsAFrame_ = false;         // the format makes no valid file of no frames
  int ioError_ = 0;
  bool failed_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
  std::string error_;
  StatusCode errorCode_ = StatusCode::kOk;
};

}  // namespace

FileFormat formatForPath(const std::string& path) {
  const FileFormatInfo* info = fileFormatForExtension(path);
  return info != nullptr ? info->format : FileFormat::kAiff;
}

const char* formatName(FileFormat format) { return fileFormatInfo(format).name; }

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
// link stays. Fails for a loop of links.
StatusOr<std::string> finalName(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat status;
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      return current;
    }
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
      return current;
    }
    std::string target(buffer.data(), static_cast<std::size_t>(n));
    current = target[0] == '/' ? target : folderOf(current) + "/" + target;
  }
  return Status::fromErrno(ELOOP, "cannot write " + quoted(path) + ": " + errnoText(ELOOP));
}

// The descriptor number N when `path` names one of this process's open descriptors: it is, or
// its symbolic links lead to, /dev/fd/N or /proc/self/fd/N (or /proc/PID/fd/N of this
// process), as /dev/stdout does; -1 otherwise.
int descriptorNamed(const std::string& path) {
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  std::string current = path;
  for (int hops = 0; hops <= 40; ++hops) {
    for (const std::string& folder :
         {std::string("/dev/fd/"), std::string("/proc/self/fd/"), own}) {
      if (current.compare(0, folder.size(), folder) != 0) continue;
      const std::string number = current.substr(folder.size());
      if (number.empty() || number.size() > 9 ||
          number.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
      }
      return std::stoi(number);
    }
    struct stat status;
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return -1;
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return -1;
    std::string target(buffer.data(), static_cast<std::size_t>(n));
    current = target[0] == '/' ? target : folderOf(current) + "/" + target;
  }
  return -1;
}

// True when anonymous temporary files can be linked in by name through /proc.
bool canLinkAnonymousFiles() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

}  // namespace

bool writtenInPlace(const std::string& path) {
  struct stat status;
  return descriptorNamed(path) >= 0 || (::stat(path.c_str(), &status) == 0 &&
                                        !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode));
}

StatusOr<std::unique_ptr<AudioFileWriter>> AudioFileWriter::create(const std::string& path,
                                                                   FileFormat format,
                                                                   int sampleRate) {
  RenderSettings settings;
  settings.format = format;
  return create(path, settings, sampleRate);
}

namespace {

// What no writer can be made for: no path, no rate, no format.
Status checkRequest(const std::string& path, const RenderSettings& settings, int sampleRate) {
  if (path.empty()) return Status(StatusCode::kInvalidArgument, "no file path was given");
  if (sampleRate <= 0) {
    return Status(StatusCode::kInvalidArgument,
                  "the sample rate " + std::to_string(sampleRate) + " is not positive");
  }
  if (!settings.format) return Status(StatusCode::kInvalidArgument, "no file format was chosen");
  return {};
}

// A writer onto `file` (owned from here) made and opened; with a folder, `file` is a temporary
// file put in place under `leaf` when finished, without one (-1) the target written in place.
StatusOr<std::unique_ptr<AudioFileWriter>> openOn(const std::string& path, int folder,
                                                  const std::string& leaf, int file,
                                                  const std::string& temporary,
                                                  const RenderSettings& settings, int sampleRate) {
  auto writer = std::make_unique<SndfileWriter>(path, folder, leaf, file, temporary);
  if (Status opened = writer->open(settings, sampleRate); !opened.ok()) {
    return opened;  // the destructor cleans up
  }
  return std::unique_ptr<AudioFileWriter>(std::move(writer));
}

// A copy of the open descriptor `named`, which `path` names, for writing in place and sharing
// its offset: "zqv-say -o /dev/stdout >>all.raw" appends, and the file that the descriptor
// holds is never replaced by another under its name.
StatusOr<int> copyNamedDescriptor(const std::string& path, int named) {
  const int flags = ::fcntl(named, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    const int cause = flags < 0 ? errno : EBADF;
    return Status::fromErrno(cause, "cannot write " + quoted(path) + ": " + errnoText(cause));
  }
  const int file = ::fcntl(named, F_DUPFD_CLOEXEC, 0);
  if (file < 0) {
    return Status::fromErrno(errno, "cannot write " + quoted(path) + ": " + errnoText(errno));
  }
  return file;
}

// A FIFO, a device or a socket, opened for writing in place, as a stream: it is never replaced.
// Opening a FIFO waits for its reader.
StatusOr<int> openSpecialFile(const std::string& path) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (file < 0) {
    return Status::fromErrno(errno,
                             "cannot open " + quoted(path) + " for writing: " + errnoText(errno));
  }
  return file;
}

// The folder that the file `leaf` is made in, opened; refuses a name that the folder cannot
// hold now, not after the whole render (an anonymous file gets its name only when it is linked
// in).
StatusOr<int> openFolder(const std::string& path, const std::string& folderPath,
                         const std::string& leaf) {
  const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    const int cause = errno;
    if (cause == ENOENT) {
      return Status(StatusCode::kNotFound, "the folder " + quoted(folderPath) + " does not exist");
    }
    if (cause == ENOTDIR) {
      return Status(StatusCode::kInvalidArgument, quoted(folderPath) + " is not a folder");
    }
    return Status::fromErrno(
        cause, "cannot open the folder " + quoted(folderPath) + ": " + errnoText(cause));
  }
  const long nameMax = ::fpathconf(folder, _PC_NAME_MAX);
  if (nameMax > 0 && leaf.size() > static_cast<std::size_t>(nameMax)) {
    ::close(folder);
    return Status::fromErrno(ENAMETOOLONG,
                             "cannot write " + quoted(path) + ": " + errnoText(ENAMETOOLONG));
  }
  return folder;
}

struct TemporaryFile {
  int file = -1;
  std::string name;  // empty for an anonymous file
};

// A temporary file in `folder` for `leaf`: an anonymous file, where the file system has them,
// which leaves nothing behind if the process is killed; elsewhere a hidden name, made with
// O_EXCL, which never follows a symbolic link.
StatusOr<TemporaryFile> createTemporary(int folder, const std::string& folderPath,
                                        const std::string& leaf) {
  TemporaryFile made;
  int cause = 0;
  if (canLinkAnonymousFiles()) {
    made.file = ::openat(folder, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
    cause = errno;
  }
  if (made.file < 0 && (cause == 0 || cause == EOPNOTSUPP || cause == EISDIR ||
                        cause == EINVAL || cause == ENOENT)) {
    std::random_device seed;
    std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
    for (int attempt = 0; attempt < 100 && made.file < 0; ++attempt) {
      made.name = temporaryName(leaf, random);
      made.file = ::openat(folder, made.name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      cause = errno;
      if (made.file < 0 && cause != EEXIST) break;
    }
  }
  if (made.file < 0) {
    return Status::fromErrno(cause, "cannot create a file in the folder " + quoted(folderPath) +
                                        ": " + errnoText(cause));
  }
  return made;
}

// The new file keeps the owner (where this process may give it) and mode of the regular file
// `leaf` in `folder` that it replaces, if there is one.
void keepOwnerAndMode(int file, int folder, const std::string& leaf) {
  struct stat old;
  if (::fstatat(folder, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode)) {
    return;
  }
  struct stat made;
  if (::fstat(file, &made) == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid)) {
    (void)::fchown(file, old.st_uid, old.st_gid);
  }
  (void)::fchmod(file, old.st_mode & 07777);
}

// A new or regular file: made beside its final name (links followed) and put in place when
// finished.
StatusOr<std::unique_ptr<AudioFileWriter>> openReplacement(const std::string& path,
                                                           const RenderSettings& settings,
                                                           int sampleRate) {
  StatusOr<std::string> target = finalName(path);
  if (!target.ok()) return target.status();
  const std::string leaf = leafOf(*target);
  const std::string folderPath = folderOf(*target);
  StatusOr<int> folder = openFolder(path, folderPath, leaf);
  if (!folder.ok()) return folder.status();
  StatusOr<TemporaryFile> temporary = createTemporary(*folder, folderPath, leaf);
  if (!temporary.ok()) {
    ::close(*folder);
    return temporary.status();
  }
  keepOwnerAndMode(temporary->file, *folder, leaf);
  return openOn(path, *folder, leaf, temporary->file, temporary->name, settings, sampleRate);
}

// The writer for AudioFileWriter::create().
StatusOr<std::unique_ptr<AudioFileWriter>> openWriter(const std::string& path,
                                                      const RenderSettings& settings,
                                                      int sampleRate) {
  if (Status request = checkRequest(path, settings, sampleRate); !request.ok()) return request;
  const std::string leaf = leafOf(path);
  if (const int named = descriptorNamed(path); named >= 0) {
    StatusOr<int> file = copyNamedDescriptor(path, named);
    if (!file.ok()) return file.status();
    return openOn(path, -1, leaf, *file, std::string(), settings, sampleRate);
  }
  struct stat status;
  const bool exists = ::stat(path.c_str(), &status) == 0;
  if (leaf.empty() || leaf == "." || leaf == ".." || (exists && S_ISDIR(status.st_mode))) {
    return Status(StatusCode::kInvalidArgument, quoted(path) + " is a folder, not a file");
  }
  if (exists && !S_ISREG(status.st_mode)) {
    StatusOr<int> file = openSpecialFile(path);
    if (!file.ok()) return file.status();
    return openOn(path, -1, leaf, *file, std::string(), settings, sampleRate);
  }
  return openReplacement(path, settings, sampleRate);
}

}  // namespace

StatusOr<std::unique_ptr<AudioFileWriter>> AudioFileWriter::create(const std::string& path,
                                                                   const RenderSettings& settings,
                                                                   int sampleRate) {
  return openWriter(path, settings, sampleRate);
}

namespace {

class RenderFileOnWriter final : public RenderFile {
 public:
  explicit RenderFileOnWriter(std::unique_ptr<AudioFileWriter> writer)
      : writer_(std::move(writer)) {}
  Status write(const std::int16_t* samples, std::size_t frames) override {
    if (writer_->write(samples, frames)) return {};
    return writer_->lastError();
  }
  Status finish() override { return writer_->finish(); }

 private:
  std::unique_ptr<AudioFileWriter> writer_;
};

}  // namespace

RenderFile::~RenderFile() = default;

StatusOr<std::unique_ptr<RenderFile>> RenderFile::create(const std::string& path,
                                                         const RenderSettings& settings,
                                                         int sampleRate) {
  StatusOr<std::unique_ptr<AudioFileWriter>> writer =
      AudioFileWriter::create(path, settings, sampleRate);
  if (!writer.ok()) return writer.status();
  return std::unique_ptr<RenderFile>(std::make_unique<RenderFileOnWriter>(std::move(*writer)));
}

}  // namespace zqv::audio

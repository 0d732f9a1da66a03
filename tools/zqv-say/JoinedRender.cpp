#include "JoinedRender.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace zqvsay {

namespace {

// The header that the platform writes for a WAV render where nothing can seek: RIFF, WAVE,
// a 16-byte fmt chunk, and the data chunk, whose samples follow to the end of the stream.
constexpr std::size_t kStreamingWavHeader = 44;

// How much a pipe holds, and how much the reader takes at a time: the buffer is part of the
// program's memory while the pipe's pages are not.
constexpr int kPipeBytes = 1024 * 1024;
constexpr std::size_t kReadBytes = 64 * 1024;

std::uint32_t little(const unsigned char* at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The sample rate of a streaming header of mono 16-bit integer samples; 0 for anything else.
int headerRate(const unsigned char* h) {
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0 ||
      little(h + 16, 4) != 16 || little(h + 20, 2) != 1 || little(h + 22, 2) != 1 ||
      little(h + 34, 2) != 16 || std::memcmp(h + 36, "data", 4) != 0) {
    return 0;
  }
  return static_cast<int>(little(h + 24, 4));
}

// A file without a name for samples that wait, in the folder for temporary files; -1 when none
// can be made there.
int openSpillFile() {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || *folder == '\0') folder = "/tmp";
  return ::open(folder, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
}

// Writes all of `bytes` to `fd`; false when the system would not.
bool writeAll(int fd, const void* bytes, std::size_t size) {
  const auto* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

JoinedRender::Part::~Part() {
  if (spill >= 0) ::close(spill);
}

JoinedRender::~JoinedRender() {
  abandoned_ = true;
  for (auto& part : parts_) closeAndJoin(*part);
}

void JoinedRender::fail(const zqv::Status& why) {
  if (!failed_.exchange(true)) error_ = why;
}

void JoinedRender::closeAndJoin(Part& part) {
  if (part.write >= 0) ::close(part.write);
  part.write = -1;
  if (part.reader.joinable()) part.reader.join();
}

zqv::StatusOr<std::string> JoinedRender::beginUtterance() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return zqv::Status::fromErrno(
        errno, std::string("cannot make a pipe for the render: ") + std::strerror(errno));
  }
  // A pipe of a second of audio or more, where the system allows it: the synthesizer and the
  // reader then wake each other a few times a second of audio, not at every 64 KiB.
  ::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  auto part = std::make_unique<Part>();
  part->write = ends[1];
  {
    zqv::MutexLock lock(mutex_);
    part->joining = parts_.empty();
  }
  Part& started = *part;
  parts_.push_back(std::move(part));
  try {
    started.reader = std::thread([this, &started, in = ends[0]] { read(started, in); });
  } catch (const std::system_error& failure) {
    parts_.pop_back();
    ::close(ends[0]);
    ::close(ends[1]);
    return zqv::Status::fromErrno(failure.code().value(),
                                  std::string("cannot start a thread to join the render: ") +
                                      std::strerror(failure.code().value()));
  }
  // The platform opens the pipe through its descriptor's name and streams WAV into it.
  return "file:///dev/fd/" + std::to_string(started.write) + "?format=wav";
}

void JoinedRender::take(Part& part, const std::int16_t* samples, std::size_t frames) {
  if (failed()) return;
  if (!part.joining) {
    const std::size_t bytes = 2 * frames;
    // Once samples went to the file, the rest follows them there, in order. Where no file can
    // be made, they wait in memory all the same: the render is not failed for it.
    if (part.spill < 0 && !part.spillRefused && part.waitingBytes + bytes > kMaxWaitingBytes) {
      part.spill = openSpillFile();
      part.spillRefused = part.spill < 0;
    }
    if (part.spill < 0) {
      part.waiting.emplace_back(samples, samples + frames);
      part.waitingBytes += bytes;
    } else if (!writeAll(part.spill, samples, bytes)) {
      const int error = errno;
      fail(zqv::Status::fromErrno(
          error, std::string("cannot keep the audio of a part of the text in a temporary file: ") +
                     std::strerror(error)));
    }
    return;
  }
  const zqv::Status written = file_->write(samples, frames);
  if (!written.ok()) fail(written);
}

void JoinedRender::read(Part& part, int pipe) {
  // Samples are taken straight from the buffer, whose storage is aligned for them.
  std::vector<std::int16_t> storage(kReadBytes / 2);
  auto* buffer = reinterpret_cast<unsigned char*>(storage.data());
  const std::size_t capacity = 2 * storage.size();
  std::vector<std::int16_t> swapped;  // the samples in this machine's order, where it differs
  std::size_t have = 0;  // bytes in `buffer` not yet taken
  bool header = false;
  while (!abandoned_) {
    // The reader looks up now and then, so that an abandoned render never waits for a writer
    // that does not finish.
    pollfd ready{pipe, POLLIN, 0};
    if (::poll(&ready, 1, 100) == 0) continue;
    const ssize_t n = ::read(pipe, buffer + have, capacity - have);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t used = 0;
    zqv::MutexLock lock(mutex_);
    if (!header) {
      if (have < kStreamingWavHeader) continue;
      header = true;
      used = kStreamingWavHeader;
      const int rate = headerRate(buffer);
      if (rate <= 0) {
        fail(zqv::Status(zqv::StatusCode::kInternal,
                         "the render of a part of the text was not mono 16-bit WAV"));
      } else if (!file_ && !failed()) {
        zqv::StatusOr<std::unique_ptr<zqv::audio::RenderFile>> made =
            zqv::audio::RenderFile::create(output_.finalPath, output_.settings, rate);
        if (made.ok()) {
          file_ = std::move(*made);
        } else {
          fail(made.status());
        }
        sampleRate_ = rate;
      } else if (rate != sampleRate_) {
        fail(zqv::Status(zqv::StatusCode::kInternal,
                         "the parts of the text were rendered at different sample rates"));
      }
    }
    // After a fault the pipe is still read to its end, so that the synthesizer is never held
    // up writing into it.
    const std::size_t frames = (have - used) / 2;
    if (frames > 0 && !failed()) {
      // The header's 44 bytes keep the samples after it aligned.
      const unsigned char* at = buffer + used;
      if constexpr (std::endian::native == std::endian::little) {
        take(part, reinterpret_cast<const std::int16_t*>(at), frames);
      } else {
        swapped.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
          swapped[i] = static_cast<std::int16_t>(little(at + 2 * i, 2));
        }
        take(part, swapped.data(), frames);
      }
    }
    used += 2 * frames;
    std::memmove(buffer, buffer + used, have - used);
    have -= used;
  }
  ::close(pipe);
}

zqv::Status JoinedRender::endUtterance(bool joinNext) {
  if (parts_.empty()) {
    zqv::MutexLock lock(mutex_);
    return error_;
  }
  // The platform closed its own descriptor of the pipe when it finished the utterance: with
  // this one closed as well, the reader sees the end.
  closeAndJoin(*parts_.front());
  parts_.pop_front();
  zqv::MutexLock lock(mutex_);
  if (joinNext && !parts_.empty()) {
    Part& next = *parts_.front();
    next.joining = true;
    std::vector<std::vector<std::int16_t>> waiting = std::move(next.waiting);
    next.waiting.clear();
    next.waitingBytes = 0;
    for (auto& block : waiting) {
      take(next, block.data(), block.size());
      std::vector<std::int16_t>().swap(block);  // each block's memory goes once it is written
    }
    if (next.spill >= 0) joinSpilled(next);
  }
  return error_;
}

void JoinedRender::joinSpilled(Part& part) {
  std::vector<std::int16_t> block(kReadBytes / 2);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(part.spill, block.data(), 2 * block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      fail(zqv::Status::fromErrno(
          error,
          std::string("cannot read back the audio of a part of the text: ") + std::strerror(error)));
      break;
    }
    if (n == 0) break;
    at += n;
    take(part, block.data(), static_cast<std::size_t>(n) / 2);
  }
  ::close(part.spill);
  part.spill = -1;
}

void JoinedRender::dropRest() {
  abandoned_ = true;
  for (auto& part : parts_) closeAndJoin(*part);
  parts_.clear();
}

zqv::Status JoinedRender::finish() {
  dropRest();
  // The readers have ended; the lock is for the analysis.
  zqv::MutexLock lock(mutex_);
  if (failed()) return error_;
  if (!file_) return zqv::Status(zqv::StatusCode::kFailedPrecondition, "the render gave no audio");
  const zqv::Status done = file_->finish();
  file_.reset();
  return done;
}

}  // namespace zqvsay

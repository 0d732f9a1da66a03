/*
 * Packs payloads into length-prefixed frames, sends them whole, and cuts a received byte stream
 * back into frames. Going out, a payload gathers behind eight reserved bytes, which take the
 * length and type once these are known. Coming in, bytes collect in one buffer where used_ marks
 * the next frame's start and size_ the end of what was read, with used_ <= size_ <= capacity_
 * throughout. fill() waits and calls readNow(), take() hands out a complete frame, and next()
 * alternates the two until a frame, the end, the deadline or a fault. Once set, fault_ is not
 * cleared.
 */
#include "engine/worker/Protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zqv::engine::worker {

// Fills the header in a copy, so the writer keeps its payload and can go on being appended to.
std::string PayloadWriter::frame(Message type) const {
  std::string out = bytes_;
  const auto length = std::uint32_t(bytes_.size() - kHeader);
  const auto kind = std::uint32_t(type);
  std::memcpy(out.data(), &length, sizeof length);
  std::memcpy(out.data() + sizeof length, &kind, sizeof kind);
  return out;
}

std::string_view PayloadWriter::framed(Message type, std::size_t more) {
  // With a payload of 20 bytes and `more` = 1000 the header says 1020, and the other side waits
  // for all 1020: the caller must send exactly those 1000 bytes next.
  const auto length = std::uint32_t(bytes_.size() - kHeader + more);
  const auto kind = std::uint32_t(type);
  std::memcpy(bytes_.data(), &length, sizeof length);
  std::memcpy(bytes_.data() + sizeof length, &kind, sizeof kind);
  return bytes_;
}

std::string PayloadReader::str() {
  const std::uint32_t size = u32();
  if (!ok_) return {};
  if (size == 0) return {};
  return std::string(raw(size));
}

std::string_view PayloadReader::raw(std::size_t size) {
  if (!ok_ || rest_.size() < size) {
    // A failed read also drops the rest, so later reads of fixed-width numbers fail too instead of
    // picking up bytes from the middle of a field.
    ok_ = false;
    rest_ = {};
    return {};
  }
  std::string_view bytes = rest_.substr(0, size);
  rest_.remove_prefix(size);
  return bytes;
}

bool readHello(std::string_view payload, Hello& hello) {
  PayloadReader r(payload);
  hello.version = r.u32();
  hello.sampleRate = r.i32();
  hello.error = r.str();
  // Both tests are needed: a failed read leaves nothing over either, so left() alone would accept
  // a payload cut short.
  return r.ok() && r.left() == 0;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Pipes are written here too, and send() refuses them. MSG_NOSIGNAL has no counterpart in
    // write(), so on a pipe SIGPIPE is the process's own matter.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

bool writeAll(int fd, std::string_view first, std::string_view second) {
  while (!first.empty()) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = second.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const std::size_t sent = std::size_t(n);
    // One call may stop anywhere in the two parts. With 100 and 1000 bytes, 300 sent empties
    // `first` and takes 200 off `second`, and the 800 left go out by the plain writeAll() below.
    if (sent < first.size()) {
      first.remove_prefix(sent);
    } else {
      second.remove_prefix(sent - first.size());
      first = {};
    }
  }
  return writeAll(fd, second);
}

bool FrameReader::take(Message& type, std::string_view& payload) {
  if (fault_ || size_ - used_ < 8) return false;
  std::uint32_t length = 0;
  std::uint32_t kind = 0;
  std::memcpy(&length, buffer_.get() + used_, 4);
  std::memcpy(&kind, buffer_.get() + used_ + 4, 4);
  // Checked before waiting for the payload, since otherwise a malformed length would keep the
  // reader waiting for bytes that may not come.
  if (length > kMaxFrameBytes) {
    fault_ = true;
    return false;
  }
  // The header stays untaken until its payload is complete, so the next call reads the same header
  // again.
  if (size_ - used_ < 8 + std::size_t(length)) return false;
  type = Message(kind);
  payload = std::string_view(buffer_.get() + used_ + 8, length);
  // Only the mark moves; the bytes stay in place until the next read or reserve(), which is what
  // keeps `payload` usable.
  used_ += 8 + length;
  return true;
}

bool FrameReader::buffered(Message& type, std::string& payload) {
  std::string_view view;
  if (!take(type, view)) return false;
  payload.assign(view);
  return true;
}

// Walks the headers without taking anything. With 30 bytes unread and a first length of 12, that
// frame ends at 20; the other 10 are whole only if their header says 2.
bool FrameReader::endsWhole() const {
  std::size_t at = used_;
  while (size_ - at >= 8) {
    std::uint32_t length = 0;
    std::memcpy(&length, buffer_.get() + at, 4);
    if (length > kMaxFrameBytes || size_ - at < 8 + std::size_t(length)) return false;
    at += 8 + std::size_t(length);
  }
  return at == size_;
}

void FrameReader::replaceBuffer(std::string_view bytes) {
  // Emptied first, so that reserve() has nothing to move or copy. `bytes` must not point into this
  // buffer, which may be overwritten or freed here.
  used_ = size_ = 0;
  reserve(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  size_ = bytes.size();
}

void FrameReader::reserve(std::size_t bytes) {
  // What was taken goes first; then the buffer grows if still too small.
  if (used_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + used_, size_ - used_);
    size_ -= used_;
    used_ = 0;
  }
  if (capacity_ - size_ >= bytes) return;
  // At least 1, as doubling zero would never end. With 60000 of 65536 bytes in use and 65536 more
  // wanted, one doubling to 131072 leaves 71072 free.
  std::size_t capacity = std::max<std::size_t>(capacity_ * 2, 1);
  while (capacity - size_ < bytes) capacity *= 2;
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(grown.get(), buffer_.get(), size_);
  buffer_ = std::move(grown);
  capacity_ = capacity;
}

FrameReader::Result FrameReader::readNow() {
  if (fault_) return Result::kFault;
  // Read straight into the buffer, at least a frame's header at a time and as much as a large
  // frame needs, so that a chunk of audio comes in one read.
  constexpr std::size_t kReadBytes = 65536;
  std::size_t want = kReadBytes;
  if (size_ - used_ >= 8) {
    std::uint32_t length = 0;
    std::memcpy(&length, buffer_.get() + used_, 4);
    const std::size_t frame = 8 + std::size_t(length);
    // A length over the limit does not enlarge the read, so a malformed header cannot make the
    // buffer grow to fit it; take() reports the fault. For a length of 200000 with 65536 bytes
    // here already, 134472 are still wanted.
    if (length <= kMaxFrameBytes && frame > size_ - used_) {
      want = std::max(want, frame - (size_ - used_));
    }
  }
  // With everything taken, reading starts again at the front and nothing need be moved.
  if (used_ == size_) used_ = size_ = 0;
  if (capacity_ - size_ < want) reserve(want);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get() + size_, capacity_ - size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::kTimeout;
      return Result::kFault;
    }
    size_ += std::size_t(n);
    // The room offered is never zero, so a read of 0 bytes can only mean the end of the input.
    return n == 0 ? Result::kEnd : Result::kFrame;
  }
}

FrameReader::Result FrameReader::fill(int timeoutMs) {
  if (fault_) return Result::kFault;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Result::kFault;
    }
    if (ready == 0) return Result::kTimeout;
    // What poll() reported is not looked at: a hang-up or an error wakes it as well, and the read
    // then tells which it was.
    const Result read = readNow();
    if (read != Result::kTimeout) return read;
  }
}

FrameReader::Result FrameReader::next(Message& type, std::string& payload, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    // Frames that came together in one read are handed out first, without touching the descriptor.
    // A timeout of 0 therefore answers only from the buffer.
    if (buffered(type, payload)) return Result::kFrame;
    if (fault_) return Result::kFault;
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Result::kTimeout;
      wait = int(left);
    }
    const Result filled = fill(wait);
    if (filled == Result::kEnd && buffered(type, payload)) return Result::kFrame;
    // kFrame from fill() means only that bytes arrived, perhaps part of a frame, so the loop looks
    // again; after kTimeout the deadline above decides.
    if (filled != Result::kFrame && filled != Result::kTimeout) return filled;
  }
}

}  // namespace zqv::engine::worker

#include "engine/worker/Protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zqv::engine::worker {

std::string PayloadWriter::frame(Message type) const {
  std::string out;
  out.reserve(8 + bytes_.size());
  const auto length = std::uint32_t(bytes_.size());
  const auto kind = std::uint32_t(type);
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  out.append(reinterpret_cast<const char*>(&kind), sizeof kind);
  out += bytes_;
  return out;
}

std::string PayloadReader::str() {
  const std::uint32_t size = u32();
  if (!ok_) return {};
  if (size == 0) return {};
  return std::string(raw(size));
}

std::string_view PayloadReader::raw(std::size_t size) {
  if (!ok_ || rest_.size() < size) {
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
  return r.ok() && r.left() == 0;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

bool FrameReader::buffered(Message& type, std::string& payload) {
  if (fault_ || buffer_.size() - used_ < 8) return false;
  std::uint32_t length = 0;
  std::uint32_t kind = 0;
  std::memcpy(&length, buffer_.data() + used_, 4);
  std::memcpy(&kind, buffer_.data() + used_ + 4, 4);
  if (length > kMaxFrameBytes) {
    fault_ = true;
    return false;
  }
  if (buffer_.size() - used_ < 8 + std::size_t(length)) return false;
  type = Message(kind);
  payload.assign(buffer_, used_ + 8, length);
  used_ += 8 + length;
  if (used_ == buffer_.size()) {
    buffer_.clear();
    used_ = 0;
  }
  return true;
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
    // Drop what was taken before reading more.
    if (used_ > 0) {
      buffer_.erase(0, used_);
      used_ = 0;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Result::kFault;
    }
    buffer_.append(chunk, std::size_t(n));
    return n == 0 ? Result::kEnd : Result::kFrame;
  }
}

FrameReader::Result FrameReader::next(Message& type, std::string& payload, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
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
    if (filled != Result::kFrame && filled != Result::kTimeout) return filled;
  }
}

}  // namespace zqv::engine::worker

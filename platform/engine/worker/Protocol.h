// The protocol between the platform and its engine workers (zqv-engine-worker).
//
// Each side writes frames: a 32-bit payload length, a 32-bit message type, then the payload, all
// in the byte order of this machine (both sides are built from the same tree for the same
// machine). Numbers in a payload are fixed-width; a string is its 32-bit byte count and its
// bytes. A worker first sends kHello with the protocol version it speaks; the platform uses a
// worker only when that version is its own.
//
// The platform sends one request at a time (kSynthesize, kListVoices, kPhonemes, each with an id
// of its choice), and kCancel for the request in progress. The worker answers a request with
// zero or more kChunk (for kSynthesize), kVoices or kPhonemeText frames, and always last with
// kDone for the same id. A chunk holds the events of one stretch of audio and its samples; each
// event comes before the samples it describes, its frame counted from the start of the piece.
//
// The worker has two sockets: the one that is its standard input and output carries everything
// but the chunks, which come on the data socket, descriptor kDataFd. The request's child writes
// its chunks there itself, so that the audio is not passed on by the worker. The worker sends
// the kDone of a synthesis only once its child has ended: the chunks before it are then all on
// the data socket, to be read before the kDone is taken, and a frame cut short there was left
// by a child that died while writing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace zqv::engine::worker {

inline constexpr std::uint32_t kProtocolVersion = 3;
// The worker's descriptor of the data socket.
inline constexpr int kDataFd = 3;
// The worker's descriptor of its fork socket (a sequenced-packet socket; absent in a worker that
// was itself forked). Each packet the platform sends there carries, as SCM_RIGHTS, the worker's
// ends of the first and the data socket of a new worker: the worker forks one from itself as its
// engine was set up, which says hello on the first of them. The answer is a packet of the new
// worker's pid as a 32-bit number (a negative error number when the fork failed), with a pidfd
// of it as SCM_RIGHTS.
inline constexpr int kForkFd = 4;
// The worker's argument asking it to list the voices as soon as it has started (for the worker
// that the platform asks for the voice list first): the list is then ready when asked for.
inline constexpr const char* kListVoicesAheadArgument = "--list-voices";
// No frame is larger; a longer length is a fault of the other side.
inline constexpr std::uint32_t kMaxFrameBytes = 16u << 20;

enum class Message : std::uint32_t {
  // platform → worker
  kSynthesize = 1,  // id, voice, variant, rate, volume, pitch, range, flags, text
  kCancel = 2,      // id
  kListVoices = 3,  // id
  kPhonemes = 4,    // id, voice, variant, flags, text, kPhonemes* notation
  // worker → platform
  kHello = 100,        // version, sample rate, error (empty when the engine works)
  kChunk = 101,        // id, event count, events (kind, frame, position, length, name),
                       // sample count, samples (16-bit)
  kDone = 102,         // id, status, message
  kVoices = 103,       // id, count, voices (identifier, name, gender, language count,
                       // languages (priority, name)); variants too, as "!v/..."
  kPhonemeText = 104,  // id, text
};

// The flags of kSynthesize and kPhonemes: the text is an SSML document; it has [[ ]] phoneme input.
inline constexpr std::uint32_t kFlagSsml = 1;
inline constexpr std::uint32_t kFlagPhonemes = 2;
// kSynthesize only: the piece begins its utterance (SynthParams::startsUtterance).
inline constexpr std::uint32_t kFlagStartsUtterance = 4;
// Of kSynthesize: the text ends where speech goes on in the next request, without the pause of
// the end of a text.
inline constexpr std::uint32_t kFlagNoEndPause = 8;
// The notation of a kPhonemes answer.
inline constexpr std::uint32_t kPhonemesEspeak = 0;
inline constexpr std::uint32_t kPhonemesIpa = 1;

enum class DoneStatus : std::uint32_t {
  kOk = 0,
  kCancelled = 1,    // ended early by kCancel
  kEngineError = 2,  // the engine refused the request; the message says why
  kCrashed = 3,      // the engine died on the request; the worker goes on
  // The worker could not start the child or pipe for the request: the process or descriptor
  // limits are reached. The worker goes on; the message says why.
  kNoResources = 4,
};

// Builds a payload, with room in front for the frame's header.
class PayloadWriter {
 public:
  PayloadWriter() : bytes_(kHeader, '\0') {}
  PayloadWriter& u32(std::uint32_t v) { return raw(&v, sizeof v); }
  PayloadWriter& i32(std::int32_t v) { return raw(&v, sizeof v); }
  PayloadWriter& u64(std::uint64_t v) { return raw(&v, sizeof v); }
  PayloadWriter& str(std::string_view s) {
    u32(std::uint32_t(s.size()));
    return raw(s.data(), s.size());
  }
  PayloadWriter& raw(const void* data, std::size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
    return *this;
  }
  // The whole frame: length, type and payload.
  std::string frame(Message type) const;
  // The same, written in place: valid until the writer changes. With `more`, the frame's
  // length counts that many bytes more, to be written after it.
  std::string_view framed(Message type, std::size_t more = 0);
  std::string_view payload() const { return std::string_view(bytes_).substr(kHeader); }
  std::size_t size() const { return bytes_.size() - kHeader; }
  // Empties the payload, keeping the memory for the next one.
  void clear() { bytes_.resize(kHeader); }

 private:
  static constexpr std::size_t kHeader = 8;
  std::string bytes_;
};

// Reads a payload; any read past its end leaves it not ok() and answers zero or empty.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view payload) : rest_(payload) {}
  std::uint32_t u32() { return fixed<std::uint32_t>(); }
  std::int32_t i32() { return fixed<std::int32_t>(); }
  std::uint64_t u64() { return fixed<std::uint64_t>(); }
  std::string str();
  // `size` bytes as they are, or empty when fewer are left.
  std::string_view raw(std::size_t size);
  bool ok() const { return ok_; }
  std::size_t left() const { return rest_.size(); }

 private:
  template <class T>
  T fixed() {
    T v{};
    std::string_view bytes = raw(sizeof v);
    if (!bytes.empty()) std::memcpy(&v, bytes.data(), sizeof v);
    return v;
  }
  std::string_view rest_;
  bool ok_ = true;
};

// What a worker's kHello says.
struct Hello {
  std::uint32_t version = 0;
  std::int32_t sampleRate = 0;
  std::string error;  // why the engine does not work; empty when it does
};
// Reads a kHello payload: false when it is cut short or has bytes beyond its fields.
bool readHello(std::string_view payload, Hello& hello);

// Writes all of `bytes` to `fd`, going on after interruptions. False when the other end is gone
// or the descriptor failed. A socket is written without raising SIGPIPE.
bool writeAll(int fd, std::string_view bytes);
// Writes `first` and then `second` to the socket `fd`, as writeAll does, without joining them.
bool writeAll(int fd, std::string_view first, std::string_view second);

// Reads frames from a descriptor.
class FrameReader {
 public:
  enum class Result { kFrame, kEnd, kTimeout, kFault };
  explicit FrameReader(int fd) : fd_(fd) {}
  // The next frame, waiting up to `timeoutMs` (negative: without limit) for it to be complete.
  // kEnd when the other side closed its end, kFault for a malformed frame or a failed read.
  Result next(Message& type, std::string& payload, int timeoutMs);
  // Takes the next frame if it is complete in what was read already; never reads.
  bool buffered(Message& type, std::string& payload);
  // The same, without a copy: `payload` is valid until the reader next reads or takes.
  bool take(Message& type, std::string_view& payload);
  // Reads what the descriptor has, waiting up to `timeoutMs` (negative: without limit) for
  // something to arrive: kFrame when something was read.
  Result fill(int timeoutMs);
  // Reads once, without waiting on a descriptor that does not block: kFrame when something was
  // read, kTimeout when nothing was there.
  Result readNow();
  // Whether a part of a frame was read.
  bool pending() const { return used_ < size_; }
  // Whether what was read and not yet taken is whole frames (or nothing).
  bool endsWhole() const;
  // Whether a malformed frame was met: nothing more is taken.
  bool faulted() const { return fault_; }
  // What was read and not yet taken as frames.
  std::string unread() const { return std::string(buffer_.get() + used_, size_ - used_); }
  // Takes `bytes` as what was read and not yet taken, in place of what there was.
  void replaceBuffer(std::string_view bytes);
  // Forgets what was read and not yet taken (a frame cut short).
  void dropUnread() { used_ = size_ = 0; }

 private:
  // Room for at least `bytes` more after what was read.
  void reserve(std::size_t bytes);
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;  // bytes read into buffer_
  std::size_t used_ = 0;  // bytes of buffer_ already taken as frames
  bool fault_ = false;
};

}  // namespace zqv::engine::worker

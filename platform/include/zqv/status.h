// The result of an operation that can fail: success, or a code that says what kind of failure
// it was and a message that says why, for people. Callers branch on the code ("no such voice"
// and "the disk is full" are told apart without reading the text) and show the message.
// StatusOr<T> also carries the value on success. The platform answers these instead of a flag
// and an out-parameter, in its public headers as inside.
#pragma once

#include <cassert>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace zqv {

// The kinds of failure that callers tell apart.
enum class StatusCode {
  kOk,
  kInvalidArgument,     // the request is malformed, whatever the state of the system
  kNotFound,            // what was named does not exist: a file, a folder, a voice, a sink
  kAlreadyExists,       // what was to be made is there already
  kPermissionDenied,    // the system does not allow it
  kResourceExhausted,   // out of space, memory or some other quota: the disk is full
  kFailedPrecondition,  // the system is not in the state the request needs (a file closed)
  kOutOfRange,          // a value past the end of what is valid
  kUnavailable,         // a service or device cannot be reached or failed: try again later
  kCancelled,           // stopped before it finished, as asked
  kInternal,            // something that should not fail failed
};

// The code for a system call's failure with `error` (an errno value).
constexpr StatusCode statusCodeForErrno(int error) {
  switch (error) {
    case 0:
      return StatusCode::kOk;
    case EINVAL:
    case ENAMETOOLONG:
    case EISDIR:
    case ENOTDIR:
    case ELOOP:
    case EBADF:
    case ENOEXEC:
    case E2BIG:
    case ESPIPE:
      return StatusCode::kInvalidArgument;
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ESRCH:
      return StatusCode::kNotFound;
    case EEXIST:
    case ENOTEMPTY:
      return StatusCode::kAlreadyExists;
    case EACCES:
    case EPERM:
    case EROFS:
      return StatusCode::kPermissionDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case EMLINK:
      return StatusCode::kResourceExhausted;
    case EBUSY:
    case ETXTBSY:
    case EXDEV:
    case ENOTSUP:
      return StatusCode::kFailedPrecondition;
    case ERANGE:
    case EOVERFLOW:
      return StatusCode::kOutOfRange;
    case EIO:
    case EPIPE:
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return StatusCode::kUnavailable;
    case EINTR:
    case ECANCELED:
      return StatusCode::kCancelled;
    default:
      return StatusCode::kInternal;
  }
}

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  // A failure: `code` is not kOk.
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {
    assert(code != StatusCode::kOk);
  }
  // A failure of a system call with `error` (an errno value, not 0).
  static Status fromErrno(int error, std::string message) {
    return Status(statusCodeForErrno(error), std::move(message));
  }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  // Why it failed; empty on success.
  const std::string& message() const { return message_; }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

template <class T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: a value converts implicitly
  // A failure; `status` must not be ok.
  StatusOr(Status status) : status_(std::move(status)) { assert(!status_.ok()); }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace zqv

// What the file writer's own encoders have in common: where their bytes go, and, for those that
// take float samples, one face for the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/Status.h"

namespace zqv::audio {

// Where an encoder's bytes go: appended in order, and, where the output can seek, bytes
// written again at an offset from its start (a header completed at the end). Each fails with
// the output's own failure, which the encoders pass on as it is.
struct EncodedSink {
  std::function<Status(const unsigned char* bytes, std::size_t size)> append;
  std::function<Status(std::uint64_t offset, const unsigned char* bytes, std::size_t size)>
      overwrite;
};

// An encoder of interleaved float frames (from -1 to 1). Both calls fail with the encoder's
// reason or the sink's failure.
class FloatEncoder {
 public:
  virtual ~FloatEncoder() = default;
  virtual Status write(const float* frames, std::size_t count) = 0;
  // Encodes what is left, writes it and ends the stream.
  virtual Status finish() = 0;
};

}  // namespace zqv::audio

// What the file writer's own encoders have in common: where their bytes go, and, for those that
// take float samples, one face for the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zqv::audio {

// Where an encoder's bytes go: appended in order, and, where the output can seek, bytes
// written again at an offset from its start (a header completed at the end).
struct EncodedSink {
  std::function<bool(const unsigned char* bytes, std::size_t size)> append;
  std::function<bool(std::uint64_t offset, const unsigned char* bytes, std::size_t size)> overwrite;
};

// An encoder of interleaved float frames (from -1 to 1). Both calls fail with `error` set, or
// empty where the sink failed.
class FloatEncoder {
 public:
  virtual ~FloatEncoder() = default;
  virtual bool write(const float* frames, std::size_t count, std::string* error) = 0;
  // Encodes what is left, writes it and ends the stream.
  virtual bool finish(std::string* error) = 0;
};

}  // namespace zqv::audio

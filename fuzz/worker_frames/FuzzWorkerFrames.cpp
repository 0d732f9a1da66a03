// Arbitrary bytes as what a worker sent: cut into frames by the frame reader (never reading the
// descriptor), and each payload read field by field as the platform reads a hello, a chunk and
// a done. Nothing may be read beyond a payload, whatever its lengths and counts say.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/worker/Protocol.h"

using namespace zqv::engine::worker;

namespace {

void readChunk(std::string_view payload) {
  PayloadReader r(payload);
  r.u32();
  const std::uint32_t events = r.u32();
  for (std::uint32_t i = 0; i < events && r.ok(); ++i) {
    r.u32();
    r.u64();
    r.u32();
    r.u32();
    r.str();
  }
  const std::uint32_t count = r.u32();
  const std::string_view samples = r.raw(std::size_t(count) * 2);
  if (r.ok() && samples.size() != std::size_t(count) * 2) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrameReader reader(-1);
  reader.replaceBuffer(std::string(reinterpret_cast<const char*>(data), size));
  Message type;
  std::string payload;
  while (reader.buffered(type, payload)) {
    if (payload.size() > kMaxFrameBytes) __builtin_trap();
    Hello hello;
    readHello(payload, hello);
    readChunk(payload);
    PayloadReader done(payload);
    done.u32();
    done.u32();
    done.str();
  }
  return 0;
}

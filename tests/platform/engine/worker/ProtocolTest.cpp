// The engine workers' protocol as the pool reads it: a hello only whole, and a frame too long
// a fault before its payload is awaited.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/worker/Protocol.h"

namespace zqv::engine {
namespace {

// A hello is taken only whole; its version is what the pool compares with its own.
TEST(EngineWorkerProtocol, AHelloIsReadOnlyWhole) {
  worker::PayloadWriter w;
  w.u32(worker::kProtocolVersion + 1).i32(22050).str("");
  worker::Hello hello;
  ASSERT_TRUE(worker::readHello(w.frame(worker::Message::kHello).substr(8), hello));
  EXPECT_EQ(hello.version, worker::kProtocolVersion + 1);
  EXPECT_EQ(hello.sampleRate, 22050);
  const std::string whole = w.frame(worker::Message::kHello).substr(8);
  for (const std::string& bad :
       {whole.substr(0, 3), whole.substr(0, 8), whole.substr(0, whole.size() - 1), whole + "x"}) {
    SCOPED_TRACE(bad.size());
    EXPECT_FALSE(worker::readHello(bad, hello));
  }
}

// A frame's length is checked before anything of the payload is awaited: a length beyond the
// limit is a fault at once, not a wait for bytes that never come.
TEST(EngineWorkerProtocol, AFrameTooLongIsAFaultAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  worker::FrameReader reader(fds[0]);
  std::string frame = worker::PayloadWriter().u32(1).frame(worker::Message::kChunk);
  const std::uint32_t length = worker::kMaxFrameBytes + 1;
  std::memcpy(frame.data(), &length, sizeof length);
  reader.replaceBuffer(frame);
  worker::Message type;
  std::string payload;
  EXPECT_EQ(reader.next(type, payload, -1), worker::FrameReader::Result::kFault);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zqv::engine

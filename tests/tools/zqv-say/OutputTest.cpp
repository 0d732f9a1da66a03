// What zqv-say writes of a file: its file URL.
#include <gtest/gtest.h>

#include "Output.h"

namespace zqvsay {
namespace {

TEST(FileUrl, PercentEncodesEveryReservedByte) {
  EXPECT_EQ(fileUrlForPath("/tmp/out.wav"), "file:///tmp/out.wav");
  EXPECT_EQ(fileUrlForPath("/tmp/a b/c%d#e?f.wav"), "file:///tmp/a%20b/c%25d%23e%3Ff.wav");
  EXPECT_EQ(fileUrlForPath("/tmp/\xC3\xA9t\xC3\xA9.flac"), "file:///tmp/%C3%A9t%C3%A9.flac");
}

}  // namespace
}  // namespace zqvsay

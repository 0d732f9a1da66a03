// The application object and the debugger string.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zqv/appkit.h"
#include "zqv/carbon.h"
#include "zqv/objc.h"
#include "zqv/testing/platform_testing.h"

namespace {

namespace pt = zqv::platform::testing;

// Checks that sharedApplication answers the same object on the main thread and on a second one,
// and that DebugStr writes a string led by its length byte as one console line. Console output is
// collected between startConsoleCapture and stopConsoleCapture, which returns the lines.
TEST(Application, ThereIsOneApplicationObjectPerProcess) {
  EXPECT_EQ(NSApplicationLoad(), YES);
  EXPECT_EQ(NSApplicationLoad(), YES);
  Class cls = zqv::rt::lookUpClass("NSApplication");
  ASSERT_NE(cls, nil);
  id app = zqv::rt::send<id>(cls, zqv::rt::sel("sharedApplication"));
  ASSERT_NE(app, nil);
  EXPECT_TRUE(zqv::rt::isKindOf(app, cls));
  id fromThread = nil;
  std::thread([&] {
    fromThread = zqv::rt::send<id>(cls, zqv::rt::sel("sharedApplication"));
  }).join();
  EXPECT_EQ(fromThread, app);
  EXPECT_EQ(zqv::rt::send<id>(cls, zqv::rt::sel("sharedApplication")), app);
}

std::vector<std::string> debugLines(const std::vector<std::string>& messages) {
  pt::startConsoleCapture();
  for (const std::string& message : messages) {
    unsigned char buffer[512] = {};
    // One byte holds at most 255, so a longer message would announce its size modulo 256.
    buffer[0] = static_cast<unsigned char>(message.size());
    message.copy(reinterpret_cast<char*>(buffer + 1), sizeof buffer - 1);
    DebugStr(buffer);
  }
  return pt::stopConsoleCapture();
}

TEST(DebugStr, WritesTheLengthPrefixedTextAsOneLine) {
  EXPECT_EQ(debugLines({"ZQV Debug: MakeCFURLfromFolderItem", ""}),
            (std::vector<std::string>{"ZQV Debug: MakeCFURLfromFolderItem", ""}));

  // Only the bytes the length counts are written, up to 255 of them.
  unsigned char shortOne[] =
      "\x03"
      "abcdef";
  std::string longText(300, 'x');
  // Index 254 is the 255th character, the last one the length byte can cover.
  longText[254] = 'y';
  unsigned char longOne[301];
  longOne[0] = 255;
  longText.copy(reinterpret_cast<char*>(longOne + 1), 300);
  pt::startConsoleCapture();
  DebugStr(shortOne);
  DebugStr(longOne);
  DebugStr(nullptr);
  const auto lines = pt::stopConsoleCapture();
  // Three calls give two lines: a null pointer writes none, while the empty string above writes an
  // empty one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "abc");
  EXPECT_EQ(lines[1], std::string(254, 'x') + "y");
}

}  // namespace

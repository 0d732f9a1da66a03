// Shared by the plug-in's tests: the built bundles, the host runtime loaded with them, platform
// pools and recording, and running a scenario in a fresh process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zqv/foundation.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"
#include "zqv/objc.h"
#include "zqv/testing/platform_testing.h"

namespace plugin_test {

inline std::string BundlePath(const char* name) {
  return std::string(ZQV_BUILD_DIR) + "/plugins/" + name + ".so";
}

// The host runtime with the speech bundle and, unless asked otherwise, the exception bundle
// loaded, each once per process.
inline zqv::host::Runtime& Host(bool withExceptionBundle = true) {
  auto& runtime = zqv::host::Runtime::instance();
  static bool speechLoaded = false;
  static bool exceptionLoaded = false;
  if (!speechLoaded) {
    // Each bundle loaded as asked: some tests run without the exception bundle.
    runtime.loadPlugin(BundlePath("ZQVSpeech"), zqv::host::Runtime::ExceptionBundle::Skip);
    speechLoaded = true;
  }
  if (withExceptionBundle && !exceptionLoaded) {
    runtime.loadPlugin(BundlePath("ZQVException"));
    exceptionLoaded = true;
  }
  return runtime;
}

// An autorelease pool in place for the life of the object.
class Pool {
 public:
  Pool() : pool_(zqv::rt::newObject(zqv::rt::lookUpClass("NSAutoreleasePool"))) {}
  ~Pool() { zqv::rt::release(pool_); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  id pool_;
};

// Records the platform messages sent while it lives.
class Recording {
 public:
  Recording() { zqv::platform::testing::startRecording(); }
  ~Recording() { zqv::platform::testing::stopRecording(); }
  std::size_t count(std::string_view receiverClass, std::string_view selector) const {
    return zqv::platform::testing::countSent(receiverClass, selector);
  }
  std::vector<std::string> selectors() const {
    std::vector<std::string> names;
    for (const auto& sent : zqv::platform::testing::recordedMessages()) {
      names.push_back(sent.selector);
    }
    return names;
  }
};

// Captures console lines (NSLog, CFShow, DebugStr) while it lives.
class Console {
 public:
  Console() { zqv::platform::testing::startConsoleCapture(); }
  ~Console() {
    if (!stopped_) zqv::platform::testing::stopConsoleCapture();
  }
  std::vector<std::string> lines() const { return zqv::platform::testing::consoleLines(); }
  std::vector<std::string> stop() {
    stopped_ = true;
    return zqv::platform::testing::stopConsoleCapture();
  }

 private:
  bool stopped_ = false;
};

// Writes each failure to standard error, where a death test's parent shows it.
class FailuresToStandardError : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed()) {
      std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                   result.line_number(), result.message());
    }
  }
};

// Runs `scenario` in a child process that starts afresh (the test binary run again for this
// test alone), so that process-wide state such as the depth selector and each bundle's start-up
// begin undefined. The child's failures are printed and make the check fail.
#define PLUGIN_TEST_IN_FRESH_PROCESS(...)                    \
  do {                                                       \
    GTEST_FLAG_SET(death_test_style, "threadsafe");          \
    auto plugin_test_scenario = [&]() { __VA_ARGS__; };      \
    EXPECT_EXIT(                                             \
        {                                                    \
          plugin_test_scenario();                            \
          std::fflush(nullptr);                              \
          std::_Exit(::testing::Test::HasFailure() ? 1 : 0); \
        },                                                   \
        ::testing::ExitedWithCode(0), "");                   \
  } while (0)

}  // namespace plugin_test

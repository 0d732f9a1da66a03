// The exception bundle and the bridge that raises its class: a platform exception inside a
// handler of the speech bundle reaches the host program as NSExceptionZQV, and without the
// exception bundle it ends the process.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/bundles/support/cocoa/PluginHost.h"

namespace {

using plugin_test::Host;
using zqv::host::HostException;

// Checks the exception class that the bundle registers, then what becomes of an Objective-C
// exception raised inside a speech handler. The bridge tests swap the platform's defaultVoice
// class method for one that raises what gRaise describes, then call the handler through the host.
// They look at the exception that arrives, the console lines written on the way, and the exit of
// the process when the exception bundle is absent.
TEST(ExceptionBundleTest, RegistersAnExceptionClassWithThreeStringProperties) {
  auto info = Host().findClass("NSExceptionZQV");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->isException());
  EXPECT_EQ(info->classFlags, kClassFlagDefault | kClassFlagException);
  EXPECT_EQ(info->bundlePath, plugin_test::BundlePath("ZQVException"));
  // Stops the test on any other count, since the loop below indexes three properties. They are
  // compared by position, so their order counts too.
  ASSERT_EQ(info->properties.size(), 3u);
  const char* names[] = {"Message", "Name", "Reason"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(info->properties[i].name, names[i]);
    EXPECT_EQ(info->properties[i].type.kind, zqv::host::TypeInfo::Kind::String);
  }
  EXPECT_TRUE(info->methods.empty());
}

// What the replaced class method raises.
struct Raise {
  const char* name;
  const char* reason;
  bool platformException = true;
};
// Global because a method implementation receives only self and the selector, which leaves no way
// to hand it the values. RaisingPlatform fills it before installing the method.
Raise gRaise;

id RaisingDefaultVoice(id, SEL) {
  // Raising leaves the function, so the line after this one runs only for a platform exception.
  if (!gRaise.platformException) zqv::rt::raise(zqv::rt::stringWithUTF8("not an exception"));
  zqv::rt::raiseException(gRaise.name, gRaise.reason);
}

// Makes the platform's +defaultVoice raise while it lives.
class RaisingPlatform {
 public:
  explicit RaisingPlatform(Raise raise) {
    gRaise = raise;
    // Class methods are looked up on the metaclass, so the replacement has to be made there and
    // not on the class.
    meta_ = zqv::rt::metaclass(zqv::rt::lookUpClass("NSSpeechSynthesizer"));
    // The type string describes an object result and 8 bytes of arguments, with self at offset 0
    // and the selector at 4.
    previous_ = zqv::rt::replaceMethod(meta_, zqv::rt::sel("defaultVoice"),
                                       reinterpret_cast<IMP>(&RaisingDefaultVoice), "@8@0:4");
  }
  ~RaisingPlatform() {
    // With no earlier implementation to put back, the added method is removed, so that later tests
    // don't meet the raising one.
    if (previous_ != nullptr) {
      zqv::rt::replaceMethod(meta_, zqv::rt::sel("defaultVoice"), previous_, "@8@0:4");
    } else {
      zqv::rt::removeMethod(meta_, zqv::rt::sel("defaultVoice"));
    }
  }

 private:
  Class meta_;
  IMP previous_;
};

// Catches HostException alone; any other thrown object goes on to the caller, which is why the
// test of a plain object makes the call itself.
std::optional<HostException> CallDefaultVoice() {
  try {
    Host().callShared("NSSpeechSynthesizerZQV", "defaultVoice");
  } catch (const HostException& e) {
    return e;
  }
  return std::nullopt;
}

TEST(ExceptionBridgeTest, APlatformExceptionReachesTheHostAsNSExceptionZQV) {
  Host();
  // The % sequences would be expanded, with arguments that were never passed, if a step on the way
  // used the reason as a format string.
  RaisingPlatform raising({"NSGenericException", "the voice broke 100% of the time (%@ %s %d)"});
  plugin_test::Console console;
  auto caught = CallDefaultVoice();
  auto lines = console.stop();
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(caught->className(), "NSExceptionZQV");
  EXPECT_EQ(caught->property("Message"),
            "A Cocoa NSGenericException was not handled: the voice broke 100% of the time (%@ %s "
            "%d)");
  EXPECT_EQ(caught->property("Name"), "NSGenericException");
  EXPECT_EQ(caught->property("Reason"), "the voice broke 100% of the time (%@ %s %d)");
  // Two lines, with the reason's % characters written literally.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "A Cocoa NSGenericException was not handled: the voice broke 100% of the time (%@ %s "
            "%d)");
  EXPECT_EQ(lines[1], "UserInfo: (null)");
}

TEST(ExceptionBridgeTest, ANilReasonLeavesTheReasonPropertyUnset) {
  Host();
  RaisingPlatform raising({"NSInternalInconsistencyException", nullptr});
  plugin_test::Console console;
  auto caught = CallDefaultVoice();
  EXPECT_EQ(console.stop().size(), 2u);
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(caught->property("Message"),
            "A Cocoa NSInternalInconsistencyException was not handled: (null)");
  EXPECT_EQ(caught->property("Name"), "NSInternalInconsistencyException");
  // The message spells a nil reason as "(null)", but the property must stay without a value and
  // not carry that text.
  EXPECT_EQ(caught->property("Reason"), std::nullopt);
}

TEST(ExceptionBridgeTest, AThrownObjectThatIsNoExceptionPassesThroughUnchanged) {
  Host();
  // With platformException false the name and reason are never read, so both can be null.
  RaisingPlatform raising({nullptr, nullptr, false});
  plugin_test::Console console;
  try {
    Host().callShared("NSSpeechSynthesizerZQV", "defaultVoice");
    ADD_FAILURE() << "nothing was thrown";
  } catch (const zqv::rt::Thrown& thrown) {
    EXPECT_EQ(zqv::rt::toUTF8(thrown.object), "not an exception");
  }
  // An object that is no exception also leaves no log lines, unlike the two written for a platform
  // exception.
  EXPECT_TRUE(console.stop().empty());
}

TEST(ExceptionBridgeTest, WithoutTheExceptionBundleTheProcessEnds) {
  // The threadsafe style starts the test program afresh for the child and runs just this test
  // there, so no host from an earlier test exists before Host(false).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Used as a regular expression, hence the escaped full stops and parentheses. If the call
  // returned, _Exit(0) would end the child with 0 and not the expected 1.
  const std::string fatal =
      "A Cocoa NSGenericException was not handled: no 100% voice\\. Please report to the "
      "application developer\\. The application will quit now\\. \\(use NSExceptionZQV class "
      "to catch this exception\\)";
  // The message box, then the two log lines.
  EXPECT_EXIT(
      {
        Host(false);
        RaisingPlatform raising({"NSGenericException", "no 100% voice"});
        Host(false).callShared("NSSpeechSynthesizerZQV", "defaultVoice");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), fatal + "(.|\n)*" + fatal + "(.|\n)*UserInfo: \\(null\\)");
}

}  // namespace

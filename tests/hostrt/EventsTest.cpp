// Events: C++ handlers receive every declared parameter, and an exception thrown by one ends the
// host call.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "tests/hostrt/RuntimeFixture.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"

namespace {

using namespace zqv::host;
using hostrt_test::RuntimeTest;

// Calls the bundle's "fire" method, which raises the events "happened" and "done" on the object,
// and watches what the C++ handlers get. Handlers are attached to one object by event name with
// on() and removed with off(). They capture locals by reference, so those locals must outlive the
// calls that fire.
TEST_F(RuntimeTest, EventHandlersReceiveEveryDeclaredParameter) {
  Object object = make(9);
  std::vector<Value> received;
  int doneCalls = 0;
  EXPECT_FALSE(runtime.hasHandler(object, "happened"));
  runtime.call(object, "fire", {"word"});  // no handler: the plug-in gets null
  // The event name matches in another letter case. The arguments are copied out because the
  // handler only borrows the vector.
  runtime.on(object, "HAPPENED", [&](const std::vector<Value>& args) { received = args; });
  runtime.on(object, "done", [&](const std::vector<Value>& args) {
    EXPECT_TRUE(args.empty());
    ++doneCalls;
  });
  EXPECT_TRUE(runtime.hasHandler(object, "happened"));
  runtime.call(object, "fire", {"word"});
  ASSERT_EQ(received.size(), 6u);
  EXPECT_EQ(received[0].integer(), 9);
  EXPECT_FALSE(received[1].boolean()) << "the word 0x200 has a zero low byte";
  EXPECT_EQ(received[2].number(), 2.5);
  EXPECT_EQ(received[3].text(), "word");
  EXPECT_EQ(received[4].object(), object);
  EXPECT_TRUE(received[5].isNothing()) << "a null folder item";
  // The count is 1 although "fire" ran twice, since the first run came before this handler was
  // attached.
  EXPECT_EQ(doneCalls, 1);

  received.clear();
  runtime.off(object, "happened");
  runtime.call(object, "fire", {"again"});
  EXPECT_TRUE(received.empty());
  // Removing "happened" leaves "done" attached, so its count goes from 1 to 2.
  EXPECT_EQ(doneCalls, 2);
  EXPECT_THROW(runtime.on(object, "noSuchEvent", [](const std::vector<Value>&) {}), HostError);
}

TEST_F(RuntimeTest, AnExceptionFromAnEventHandlerEndsTheHostCall) {
  Object object = make(1);
  runtime.on(object, "happened",
             [](const std::vector<Value>&) { throw std::logic_error("from the event handler"); });
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and throws again, so that EXPECT_THROW still sees
          // the exception and its type.
          runtime.call(object, "fire", {"x"});
        } catch (const std::logic_error& error) {
          EXPECT_STREQ(error.what(), "from the event handler");
          throw;
        }
      },
      std::logic_error);
  // The runtime is usable afterwards.
  runtime.off(object, "happened");
  EXPECT_EQ(runtime.call(object, "addOne", {1}).integer(), 2);
}

}  // namespace

// The host runtime driving the test bundle HostTestValues: every value form through a handler,
// objects and holds, properties, constants, events, host exceptions, C++ exceptions through
// libffi frames, message boxes, folder items, and load errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "tests/hostrt/BundleCopy.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"

namespace {

using namespace zqv::host;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Runs bundle handlers through call, callShared and newObject, passing braced lists of Values and
// reading results with typed accessors. The fixture cases start from a new registration and
// compare live objects and strings at the end, so a case must let go of what it holds before its
// body returns. The load cases have no fixture and reset the shared Runtime themselves. What a
// handler answers, such as -1 for the length of a null string, is set by the bundle, so expected
// values here and handlers there must change together.
const std::string kPlugins = std::string(ZQV_BUILD_DIR) + "/test-plugins/";

// Gives a case a loaded HostTestValues bundle and a baseline of counters, then checks afterwards
// that the case left nothing alive and caused no fault.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first because it drops earlier registrations, and it throws if an object is
    // still alive.
    TestHooks::reset();
    runtime.loadPlugin(bundle_test::privateCopy(kPlugins + "HostTestValues.so"));
    // Taken after the load, so that whatever loading itself creates is part of the baseline and
    // not counted against the case.
    before = TestHooks::counters();
  }
  void TearDown() override {
    // The locals of the test body are already destroyed here, so a higher count means that a hold
    // or string was really left behind.
    const Counters after = TestHooks::counters();
    EXPECT_EQ(after.objectsAlive, before.objectsAlive) << "an object was not released";
    EXPECT_EQ(after.stringsAlive, before.stringsAlive) << "a host string was not released";
    EXPECT_THAT(TestHooks::faults(), ::testing::IsEmpty());
  }
  // Makes an object through the constructor that takes an integer, which becomes the object's
  // "tag" property.
  Object make(std::int32_t tag) { return runtime.newObject("HostTestValues", {tag}); }

  Runtime& runtime = Runtime::instance();
  Counters before;
};

TEST_F(RuntimeTest, IntegerDoubleAndMixedArgumentsKeepTheirWidths) {
  Object object = make(1);
  EXPECT_EQ(runtime.call(object, "addOne", {41}).integer(), 42);
  EXPECT_EQ(runtime.call(object, "addOne", {-1}).integer(), 0);
  // The largest argument that still has a 32-bit successor: 2147483646 goes in and 2147483647
  // comes back.
  EXPECT_EQ(
      runtime.call(object, "addOne", {std::numeric_limits<std::int32_t>::max() - 1}).integer(),
      std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(runtime.call(object, "half", {3.0}).number(), 1.5);
  // An integer may stand for a double parameter.
  EXPECT_EQ(runtime.call(object, "half", {3}).number(), 1.5);
  // Integer, double, boolean and integer in one call: each argument lands in its own slot.
  EXPECT_EQ(runtime.call(object, "mix", {1, 0.5, true, 2}).number(), 2106.0);
  // Only the boolean differs from the call above, and the result drops by exactly 100, so its
  // neighbours are unaffected.
  EXPECT_EQ(runtime.call(object, "mix", {1, 0.5, false, 2}).number(), 2006.0);
  EXPECT_EQ(runtime.callShared("HostTestValues", "sum", {40, 2}).integer(), 42);
}

TEST_F(RuntimeTest, BooleanResultsCountByTheirLowByte) {
  Object object = make(1);
  // Only the lowest eight bits decide. 0x100 and 0xFF00 end in 00 and are false, 0x80 is true, and
  // -256 is 0xFFFFFF00 and therefore false. A test of the whole word against zero would get these
  // wrong.
  const struct {
    std::int32_t word;
    bool expected;
  } cases[] = {{0, false},      {1, true},    {0x100, false}, {0x101, true},
               {0xFF00, false}, {0x80, true}, {-256, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(runtime.call(object, "lowByteBoolean", {c.word}).boolean(), c.expected)
        << "word " << c.word;
  }
  // Booleans go to handlers as the words 1 and 0.
  EXPECT_EQ(runtime.call(object, "booleanWord", {true}).integer(), 1);
  EXPECT_EQ(runtime.call(object, "booleanWord", {false}).integer(), 0);
}

TEST_F(RuntimeTest, StringsTravelWithTheirBytesAndEncoding) {
  Object object = make(1);
  Value utf8 = runtime.call(object, "echo", {"h\xC3\xA9llo"});
  EXPECT_EQ(utf8.text(), "h\xC3\xA9llo");
  EXPECT_EQ(utf8.hostText().encoding, kEncodingUTF8);

  Value utf16 = runtime.call(object, "echo", {HostText::utf16(u"w\u00F6rd")});
  EXPECT_EQ(utf16.hostText().encoding, kEncodingUTF16);
  // Four UTF-16 units of two bytes make 8, so the size counts bytes and no byte order mark is
  // added.
  EXPECT_EQ(utf16.hostText().bytes.size(), 8u);
  EXPECT_EQ(utf16.text(), "w\xC3\xB6rd");

  // No encoding: read as Mac Roman, where 0x8E is e with acute accent.
  Value none = runtime.call(object, "echo", {HostText{"caf\x8E", kEncodingNone, false}});
  EXPECT_EQ(none.text(), "caf\xC3\xA9");
  EXPECT_EQ(runtime.call(object, "encodingOf", {HostText{"x", kEncodingNone, false}}).integer(),
            static_cast<std::int32_t>(kEncodingNone));

  // Bytes that are not valid in their encoding are kept, and reading them as text fails.
  Value bad = runtime.call(object, "echo", {HostText{"\xFF\xFE", kEncodingUTF8, false}});
  EXPECT_EQ(bad.hostText().bytes, "\xFF\xFE");
  // Conversion happens in text(), not when the result arrives. A caller that needs the raw bytes
  // can use hostText() even when text() throws.
  EXPECT_THROW(bad.text(), HostError);

  EXPECT_EQ(runtime.call(object, "lengthOf", {"abc"}).integer(), 3);
}

// The empty string is the null handle: however the host program writes it, with whatever
// encoding, the handler receives null, and no string of length 0 is made.
TEST_F(RuntimeTest, TheEmptyStringReachesTheHandlerAsNull) {
  Object object = make(1);
  const Value empties[] = {Value::nullString(),
                           Value(static_cast<const char*>(nullptr)),
                           Value(""),
                           Value(std::string()),
                           Value(HostText{"", kEncodingUTF16, false}),
                           Value(HostText{"", kEncodingNone, false})};
  // Taken after make(), so that only strings made by the calls in the loop count.
  const Counters start = TestHooks::counters();
  for (const Value& empty : empties) {
    EXPECT_TRUE(runtime.call(object, "isNull", {empty}).boolean());
    // The handler answers -1 for null, which tells it apart from a string of length 0.
    EXPECT_EQ(runtime.call(object, "lengthOf", {empty}).integer(), -1);
  }
  // stringsBuilt is compared, not stringsAlive: a string made and released again would leave the
  // second unchanged.
  EXPECT_EQ(TestHooks::counters().stringsBuilt, start.stringsBuilt);
  // A non-empty string must answer false, or the checks above would pass with a handler that
  // always says true.
  EXPECT_FALSE(runtime.call(object, "isNull", {"x"}).boolean());
  Value echoed = runtime.call(object, "echo", {Value::nullString()});
  EXPECT_TRUE(echoed.isNullString());
  // Reading a null string as text gives an empty result and does not throw.
  EXPECT_EQ(echoed.text(), "");
}

TEST_F(RuntimeTest, StringsAreReleasedExactlyOnce) {
  Object object = make(1);
  const Counters start = TestHooks::counters();
  for (int i = 0; i < 3; ++i) runtime.call(object, "echo", {"released"});
  // The results are discarded within the loop, so nothing is still holding a string when this
  // snapshot is taken.
  const Counters end = TestHooks::counters();
  // Each call makes the argument and the handler makes its result; the runtime drops both.
  EXPECT_EQ(end.stringsBuilt - start.stringsBuilt, 6u);
  EXPECT_EQ(end.stringsAlive, start.stringsAlive);
}

TEST_F(RuntimeTest, FolderItemAndObjectArguments) {
  Object object = make(7);
  Value item = runtime.call(object, "sameItem", {FolderItem{"/tmp/some file.aiff"}});
  EXPECT_EQ(item.folderItem().path, "/tmp/some file.aiff");

  Object other = make(33);
  EXPECT_EQ(runtime.call(object, "tagOf", {other}).integer(), 33);
  // A null object is accepted for an object parameter and reaches the handler, which answers -100.
  // The integer in the next check is refused instead.
  EXPECT_EQ(runtime.call(object, "tagOf", {Object()}).integer(), -100);
  EXPECT_THROW(runtime.call(object, "tagOf", {5}), HostError);
}

TEST_F(RuntimeTest, ConstructorsAreChosenByArgumentKinds) {
  // The tag shows which constructor ran: -1 for no arguments, the number itself for an integer,
  // the length 4 for "abcd", and -2 for a null string, which still counts as a string when the row
  // is chosen.
  const struct {
    std::vector<Value> args;
    std::int32_t tag;
  } cases[] = {
      {{}, -1},
      {{12}, 12},
      {{"abcd"}, 4},
      {{Value::nullString()}, -2},
  };
  for (const auto& c : cases) {
    // The class is found by a lower-case name, yet className() below reports the spelling it was
    // declared with.
    Object object = runtime.newObject("hosttestvalues", c.args);
    EXPECT_EQ(runtime.get(object, "tag").integer(), c.tag);
    EXPECT_TRUE(runtime.get(object, "sawZeroData").boolean());
    EXPECT_EQ(runtime.get(object, "constructorRuns").integer(), 1);
    EXPECT_EQ(object.className(), "HostTestValues");
  }
  EXPECT_THROW(runtime.newObject("HostTestValues", {true}), HostError);
  EXPECT_THROW(runtime.newObject("HostTestValues", {1, 2}), HostError);
  EXPECT_THROW(runtime.newObject("NoSuchClass"), HostError);
  // The refused constructions must not leave a half-made object behind. Objects from the loop are
  // gone too, as each pass releases its own.
  EXPECT_EQ(TestHooks::counters().objectsAlive, before.objectsAlive);
}

TEST_F(RuntimeTest, InstanceDataLiesAtTheOffsetWrittenIntoTheRecord) {
  auto info = runtime.findClass("HostTestValues");
  ASSERT_TRUE(info);
  // The offset the runtime works with and the one in the plug-in's record must agree, since host
  // and handler both use it to find the same data.
  EXPECT_EQ(info->record->dataOffset, info->dataOffset);
  EXPECT_NE(info->dataOffset, 0u);
  // A multiple of the alignment of double lets the instance data hold doubles as well as smaller
  // fields.
  EXPECT_EQ(info->dataOffset % alignof(double), 0u);
  Object object = make(77);
  // The constructor handler stored the tag in the data, so reading 77 from the host side shows
  // that both reach the same memory.
  EXPECT_EQ(*object.data<std::int32_t>(), 77);
}

TEST_F(RuntimeTest, HoldsKeepAnObjectAliveUntilTheLastRelease) {
  // The later checks compare with this count, so they do not depend on how many objects were
  // destroyed before.
  const std::int32_t destroyedBefore =
      runtime.callShared("HostTestValues", "destroyedCount").integer();
  Object keeper = make(1);
  // A plain handle without a hold of its own. It stays usable after the block below only because
  // the keeper still holds the object.
  HostObject raw = nullptr;
  {
    Object object = make(2);
    raw = object.get();
    EXPECT_EQ(object.holdCount(), 1);
    runtime.call(keeper, "keep", {object});  // REALLockObject
    EXPECT_EQ(object.holdCount(), 2);
    Object copy = object;
    EXPECT_EQ(object.holdCount(), 3);
    Value self = runtime.call(object, "self");  // a held object handed over
    EXPECT_EQ(self.object(), object);
    // The four holds are object, the keeper's, copy and self. Three of them end with this block.
    EXPECT_EQ(object.holdCount(), 4);
  }
  // The plug-in's hold keeps it alive.
  EXPECT_EQ(runtime.callShared("HostTestValues", "destroyedCount").integer(), destroyedBefore);
  // The two are the keeper and the object it keeps.
  EXPECT_EQ(TestHooks::counters().objectsAlive, before.objectsAlive + 2);
  {
    // Takes a hold before the keeper gives up its own. In the other order the object would be
    // destroyed while still in use. The count goes from 1 to 2, then back to 1, and to 0 at the
    // end of the block.
    Object again = Object::retain(raw);
    runtime.call(keeper, "release", {again});  // REALUnlockObject
    EXPECT_EQ(again.holdCount(), 1);
  }
  // The last release runs the destructor handler, then frees the object.
  EXPECT_EQ(runtime.callShared("HostTestValues", "destroyedCount").integer(), destroyedBefore + 1);
  EXPECT_EQ(TestHooks::counters().objectsAlive, before.objectsAlive + 1);

  // An object made by the plug-in with "PluginNewInstance" comes with the hold it hands over.
  Object made = runtime.callShared("HostTestValues", "make", {5}).object();
  EXPECT_EQ(made.holdCount(), 1);
  EXPECT_EQ(runtime.get(made, "tag").integer(), 5);
  // Released by hand so that the destructor has run before the count is read in the next check.
  made.reset();
  EXPECT_EQ(runtime.callShared("HostTestValues", "destroyedCount").integer(), destroyedBefore + 2);
  // Here the handler hands back no object, which arrives as an empty Object and not as an error.
  EXPECT_FALSE(runtime.callShared("HostTestValues", "makeMissing").object());
}

TEST_F(RuntimeTest, PropertiesAndConstants) {
  Object object = make(1);
  runtime.set(object, "tag", 12);
  EXPECT_EQ(runtime.get(object, "TAG").integer(), 12);
  // The property can also be read by calling its name as a method without arguments.
  EXPECT_EQ(runtime.call(object, "tag").integer(), 12);
  EXPECT_THROW(runtime.set(object, "tag", "twelve"), HostError);
  // sawZeroData can be read but has no setter, so even a value of the right type is refused.
  EXPECT_THROW(runtime.set(object, "sawZeroData", true), HostError);
  EXPECT_THROW(runtime.get(object, "noSuchProperty"), HostError);
  EXPECT_THROW(runtime.call(object, "noSuchMethod"), HostError);
  EXPECT_EQ(runtime.constant("HostTestValues", "answer"), 42);
  EXPECT_EQ(runtime.constant("HostTestValues", "Negative"), -7);
  EXPECT_THROW(runtime.constant("HostTestValues", "Missing"), HostError);
}

// A call finds its rows by name in any letter case; when no row takes the arguments, the error
// names every row of that name, in table order.
TEST_F(RuntimeTest, CallsFindTheirRowsByNameInAnyCase) {
  Object object = make(1);
  for (const char* name : {"addOne", "ADDONE", "addone", "AddOne"}) {
    EXPECT_EQ(runtime.call(object, name, {1}).integer(), 2) << name;
  }
  EXPECT_EQ(runtime.callShared("HostTestValues", "SUM", {1, 2}).integer(), 3);
  EXPECT_EQ(runtime.callShared("hosttestvalues", "Sum", {3, 4}).integer(), 7);

  // Turns the outcome of a call into text so that whole messages can be compared. A call that does
  // not throw gives "no error", which then fails the comparison.
  auto messageOf = [](auto&& call) {
    try {
      call();
    } catch (const HostError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(messageOf([&] { runtime.call(object, "addOne", {"x"}); }),
            "no method \"addOne\" of HostTestValues takes (a string); declared: "
            "\"addOne(x as integer) as integer\"");
  // An unknown name has its own message without a list of declarations, unlike a known name with
  // arguments that do not fit.
  EXPECT_EQ(messageOf([&] { runtime.call(object, "addOn", {1}); }),
            "HostTestValues has no method \"addOn\"");
  // A boolean does not stand for an integer. The rows are listed as the bundle spells them, though
  // the lookup ignores case.
  EXPECT_EQ(messageOf([&] { runtime.newObject("HostTestValues", {true}); }),
            "no constructor \"HostTestValues\" of HostTestValues takes (a boolean); declared: "
            "\"HostTestValues\" \"HostTestValues(tag as integer)\" "
            "\"hosttestvalues(name as STRING)\"");
  // The kind is right but the number of arguments is not, which also rules a row out.
  EXPECT_EQ(messageOf([&] { runtime.callShared("HostTestValues", "sum", {1}); }),
            "no class-level method \"sum\" of HostTestValues takes (an integer); declared: "
            "\"sum(a as integer, b as integer) as integer\"");
}

TEST_F(RuntimeTest, EventHandlersReceiveEveryDeclaredParameter) {
  Object object = make(9);
  std::vector<Value> received;
  int doneCalls = 0;
  EXPECT_FALSE(runtime.hasHandler(object, "happened"));
  // Firing without a handler must not fail, and it must not be delivered later when handlers are
  // attached.
  runtime.call(object, "fire", {"word"});  // no handler: the plug-in gets null
  runtime.on(object, "HAPPENED", [&](const std::vector<Value>& args) { received = args; });
  runtime.on(object, "done", [&](const std::vector<Value>& args) {
    EXPECT_TRUE(args.empty());
    ++doneCalls;
  });
  EXPECT_TRUE(runtime.hasHandler(object, "happened"));
  runtime.call(object, "fire", {"word"});
  // Stops the case on a wrong count, because the checks below index the vector up to 5.
  ASSERT_EQ(received.size(), 6u);
  EXPECT_EQ(received[0].integer(), 9);
  EXPECT_FALSE(received[1].boolean()) << "the word 0x200 has a zero low byte";
  EXPECT_EQ(received[2].number(), 2.5);
  EXPECT_EQ(received[3].text(), "word");
  EXPECT_EQ(received[4].object(), object);
  EXPECT_TRUE(received[5].isNothing()) << "a null folder item";
  EXPECT_EQ(doneCalls, 1);

  received.clear();
  runtime.off(object, "happened");
  runtime.call(object, "fire", {"again"});
  EXPECT_TRUE(received.empty());
  // off() removed one handler only, so "done" is called again and its count reaches 2.
  EXPECT_EQ(doneCalls, 2);
  EXPECT_THROW(runtime.on(object, "noSuchEvent", [](const std::vector<Value>&) {}), HostError);
}

TEST_F(RuntimeTest, AnExceptionFromAnEventHandlerEndsTheHostCall) {
  Object object = make(1);
  runtime.on(object, "happened",
             [](const std::vector<Value>&) { throw std::logic_error("from the event handler"); });
  // The block is expected to end with the same std::logic_error the handler threw. The inner catch
  // checks its message and throws it on.
  EXPECT_THROW(
      {
        try {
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

TEST_F(RuntimeTest, ARaisedHostExceptionEndsTheCallWithItsObject) {
  Object object = make(1);
  try {
    runtime.call(object, "raiseError", {"boom"});
    FAIL() << "no exception";
  } catch (const HostException& error) {
    EXPECT_EQ(error.className(), "HostTestError");
    EXPECT_EQ(error.property("Message"), "boom");
    EXPECT_EQ(error.property("reason"), "raised on purpose");
    EXPECT_STREQ(error.what(), "boom");
    // The call has let go of the exception object by the time the error is caught, so its lifetime
    // now follows the C++ exception.
    EXPECT_EQ(error.object().holdCount(), 1) << "only the exception holds it";
  }
  EXPECT_THROW(runtime.call(object, "raiseAndAnswer"), HostException);
  // The two exceptions raised before must not affect this call on the same object.
  EXPECT_EQ(runtime.call(object, "addOne", {1}).integer(), 2);
}

TEST_F(RuntimeTest, ACppExceptionFromAHandlerPassesThroughUnchanged) {
  Object object = make(1);
  // Repeated so that state left by one unwound call would show up in the next.
  for (int i = 0; i < 3; ++i) {
    try {
      runtime.call(object, "throwCpp", {"thrown by the handler"});
      FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "thrown by the handler");
    }
  }
  // The argument string made for each call must be released even though the call ends by an
  // exception.
  EXPECT_EQ(TestHooks::counters().stringsAlive, before.stringsAlive);
  // Nothing is left over from the unwound calls: a host exception still ends its own call.
  EXPECT_THROW(runtime.call(object, "raiseError", {"after"}), HostException);
  EXPECT_EQ(runtime.call(object, "addOne", {1}).integer(), 2);
}

TEST_F(RuntimeTest, MessageBoxesAreRecorded) {
  Object object = make(1);
  // Clears the record so that the comparison below sees just the two messages of this case, in
  // order.
  TestHooks::clearMessageBoxes();
  runtime.call(object, "alert", {"Hello there"});
  runtime.call(object, "alert", {Value::nullString()});
  EXPECT_THAT(TestHooks::messageBoxes(), ::testing::ElementsAre("Hello there", ""));
}

// Adds a scratch folder holding one existing file to the loaded bundle, so that cases can name
// existing and missing items.
class FolderItemTest : public RuntimeTest {
 protected:
  void SetUp() override {
    // The base set-up loads the bundle and takes the counters, so leaving this call out would
    // leave the cases without their class.
    RuntimeTest::SetUp();
    dir = fs::temp_directory_path() / ("zqv-folder-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "exists.txt") << "x";
  }
  void TearDown() override {
    fs::remove_all(dir);
    // Runs last because it holds the checks for leaks and faults.
    RuntimeTest::TearDown();
  }
  // Calls a method with the path as its one argument on a temporary object, which is released on
  // return. The result stays valid without it.
  Value callWith(const char* method, const fs::path& path) {
    Object object = make(1);
    return runtime.call(object, method, {FolderItem{path.string()}});
  }
  fs::path dir;
};

TEST_F(FolderItemTest, WithoutANameBufferOnlyAnExistingItemHasAReference) {
  EXPECT_TRUE(callWith("itemExists", dir / "exists.txt").boolean());
  // A folder counts as an existing item just as a file does.
  EXPECT_TRUE(callWith("itemExists", dir).boolean());
  EXPECT_FALSE(callWith("itemExists", dir / "missing.aiff").boolean());
}

TEST_F(FolderItemTest, WithANameBufferTheFolderAndLeafNameAreGiven) {
  EXPECT_EQ(callWith("leafName", dir / "new file.aiff").text(), "new file.aiff");
  EXPECT_EQ(callWith("leafName", dir / "\xC3\xA9t\xC3\xA9.aiff").text(), "\xC3\xA9t\xC3\xA9.aiff");
  EXPECT_EQ(callWith("leafName", dir / "exists.txt").text(), "exists.txt");
  // The item's folder must exist.
  EXPECT_TRUE(callWith("leafName", dir / "missing" / "x.aiff").isNullString());
  // The root is not a leaf inside some other folder, so there is no name to return.
  EXPECT_TRUE(callWith("leafName", "/").isNullString());
}

TEST_F(FolderItemTest, AnFSSpecNamesTheLeafInMacRoman) {
  Value name = callWith("specName", dir / "caf\xC3\xA9.aiff");
  // Checks the raw bytes, where the accented letter is the one byte 0x8E. The next check reads
  // them back as UTF-8 text, where it takes two.
  EXPECT_EQ(name.hostText().bytes, "caf\x8E.aiff");
  EXPECT_EQ(name.text(), "caf\xC3\xA9.aiff");
  // No Mac Roman form, or longer than 63 bytes: it cannot be named so.
  EXPECT_TRUE(callWith("specName", dir / "\xE6\x97\xA5\xE6\x9C\xAC.aiff").isNullString());
  EXPECT_TRUE(callWith("specName", dir / std::string(64, 'a')).isNullString());
  // A name of exactly 63 bytes is the longest that still works.
  EXPECT_FALSE(callWith("specName", dir / std::string(63, 'a')).isNullString());
}

TEST(RuntimeLoadTest, LoadErrorsNameTheFile) {
  Runtime& runtime = Runtime::instance();
  TestHooks::reset();
  const std::string missing = kPlugins + "NoSuchBundle.so";
  try {
    runtime.loadPlugin(missing);
    FAIL() << "loaded";
  } catch (const HostError& error) {
    EXPECT_THAT(error.what(), HasSubstr(missing));
  }
  // This failure comes from a missing entry point, so the message must name REALPluginMain beside
  // the file.
  const std::string noEntry = kPlugins + "HostTestNoEntry.so";
  try {
    runtime.loadPlugin(noEntry);
    FAIL() << "loaded";
  } catch (const HostError& error) {
    EXPECT_THAT(error.what(), HasSubstr(noEntry));
    EXPECT_THAT(error.what(), HasSubstr("REALPluginMain"));
  }
}

TEST(RuntimeLoadTest, AnUnreadableDeclarationIsARegistrationErrorNamingClassAndRow) {
  Runtime& runtime = Runtime::instance();
  TestHooks::reset();
  // Kept in a variable because the error must quote the path that was really loaded.
  const std::string path = bundle_test::privateCopy(kPlugins + "HostTestBadDeclaration.so");
  try {
    runtime.loadPlugin(path);
    FAIL() << "loaded";
  } catch (const HostError& error) {
    EXPECT_THAT(error.what(), HasSubstr(path));
    EXPECT_THAT(error.what(), HasSubstr("\"HostTestBad\""));
    // The parameter x has no type after "as". The message quotes the whole row, which lets the
    // bundle's author find it.
    EXPECT_THAT(error.what(), HasSubstr("methods row 2 \"broken(x as ) as integer\""));
  }
  // The class before it was registered; the bad one was not.
  EXPECT_TRUE(runtime.findClass("HostTestGood"));
  EXPECT_FALSE(runtime.findClass("HostTestBad"));
}

TEST(RuntimeLoadTest, AnOldHostReadsTheCompactMethodTable) {
  Runtime& runtime = Runtime::instance();
  // The old version 5.0 and no version at all must both lead to the compact table.
  for (std::optional<double> version : {std::optional<double>(5.0), std::optional<double>()}) {
    TestHooks::reset();
    // Set before the load, as the method table is read while the bundle registers.
    TestHooks::setHostVersion(version);
    runtime.loadPlugin(bundle_test::privateCopy(kPlugins + "HostTestValues.so"));
    auto info = runtime.findClass("HostTestValues");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->compactMethods);
    EXPECT_EQ(info->methods[3].declaration, "tag as integer");
    EXPECT_TRUE(info->methods[3].hasSetter);
    // Released at the end of each pass, because the reset that opens the next one refuses to run
    // with an object alive.
    Object object = runtime.newObject("HostTestValues", {3});
    runtime.set(object, "tag", 4);
    EXPECT_EQ(runtime.call(object, "addOne", {runtime.get(object, "tag")}).integer(), 5);
    EXPECT_EQ(runtime.callShared("HostTestValues", "sum", {1, 2}).integer(), 3);
  }
  TestHooks::reset();
}

// Guards the rule the other cases rely on: release the objects first, then reset.
TEST(RuntimeLoadTest, ResetRefusesWhileObjectsAreAlive) {
  Runtime& runtime = Runtime::instance();
  TestHooks::reset();
  runtime.loadPlugin(bundle_test::privateCopy(kPlugins + "HostTestValues.so"));
  Object object = runtime.newObject("HostTestValues");
  EXPECT_THROW(TestHooks::reset(), HostError);
  // Drops the only hold, which ends the object and lets the next reset succeed.
  object.reset();
  EXPECT_NO_THROW(TestHooks::reset());
}

}  // namespace

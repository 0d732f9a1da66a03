// The diagnostic trace, the folder-item conversion and the depth brackets, run in-process. The
// folder items here are the test's own: a resolver that wraps the host runtime's answers the
// two folder-item entries with what each item is set up to give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "cocoa/CocoaSupport.h"
#include "cocoa/FolderItem.h"
#include "host/HostEntries.h"
#include "tests/bundles/support/cocoa/PluginHost.h"
#include "zqv/carbon.h"

namespace {

namespace fs = std::filesystem;
using zqv::host::TestHooks;

// These 11 characters count towards the 255 that a trace line shows, so a long text loses them
// from its own share.
const std::string kPrefix = "ZQV Debug: ";

// Capture starts before `run` and `stop` hands back the lines, so the result holds just what `run`
// wrote to the console. If `run` throws, the console's destructor still ends the capture.
std::vector<std::string> Traced(const std::function<void()>& run) {
  plugin_test::Console console;
  run();
  return console.stop();
}

TEST(DebugTraceTest, WritesTheTextAndUpToNineNumbers) {
  // `numbers` may hold at most nine values, since they are copied into a fixed array of nine.
  struct Case {
    const char* text;
    std::int32_t count;
    std::vector<std::int32_t> numbers;
    std::string line;
  };
  // The count decides how many numbers are printed, not how many were passed: 0 and -1 drop the 5
  // and the brackets with it, and 12 is cut to the nine that exist. A null text counts as empty,
  // which leaves the space before the bracket in " <1, -1>".
  const Case cases[] = {
      {"plain", 0, {5}, "plain"},
      {"negative count", -1, {5}, "negative count"},
      {"three", 3, {7, -12, 0}, "three <7, -12, 0>"},
      {"zero", 1, {0}, "zero <0>"},
      {"extremes", 2, {INT32_MIN, INT32_MAX}, "extremes <-2147483648, 2147483647>"},
      {"tens", 3, {10, -100, 1000000000}, "tens <10, -100, 1000000000>"},
      {"twelve", 12, {1, 2, 3, 4, 5, 6, 7, 8, 9}, "twelve <1, 2, 3, 4, 5, 6, 7, 8, 9>"},
      {nullptr, 2, {1, -1}, " <1, -1>"},
      {nullptr, 0, {}, ""},
  };
  for (const Case& c : cases) {
    // Zero-filled because all nine are passed on each call, whatever the count, and a case may
    // list fewer.
    std::int32_t n[9] = {};
    std::copy(c.numbers.begin(), c.numbers.end(), n);
    auto lines = Traced(
        [&] { DebugTrace(c.text, c.count, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8]); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], kPrefix + c.line);
  }
}

TEST(DebugTraceTest, ShowsTheFirst255BytesOfALongLine) {
  // Sized so that prefix and text make exactly 300 characters; the cut at 255 then leaves 244 of
  // the 289 letters.
  const std::string text300(300 - kPrefix.size(), 'a');
  const std::string text5000(5000, 'b');
  auto lines = Traced([&] {
    DebugTrace(text300.c_str(), 0);
    DebugTrace(text5000.c_str(), 2, 1, 2);
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (kPrefix + text300).substr(0, 255));
  // The cut applies to the finished line, so the numbers " <1, 2>" after the 5000 letters are
  // lost.
  EXPECT_EQ(lines[1], (kPrefix + text5000).substr(0, 255));
}

// A folder item as the fake entries answer for it.
struct Item {
  // Left empty for an item that does not exist yet, which makes the call without a name buffer
  // answer 0.
  std::optional<std::string> itself;  // the path FSRef of the item itself, if it has one
  std::optional<std::string> folder;  // the folder's path, for the call with a name buffer
  std::u16string leaf;
  std::optional<std::string> specFolder;  // the folder of its FSSpec, if it has one
  std::string specName;
};

// One entry serves two questions, told apart by `name`: null asks for the item itself, a buffer
// asks for its folder plus the leaf name. Returns 1 on success and 0 on failure.
std::uint32_t FakeRefFromItem(HostFolderItem handle, FSRef* ref, HFSUniStr255* name) {
  const Item& item = *reinterpret_cast<const Item*>(handle);
  const std::optional<std::string>& path = name == nullptr ? item.itself : item.folder;
  if (!path) return 0;
  // A reference can only be made to something that exists, so a path to a missing file also ends
  // as 0.
  if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path->c_str()), ref, nullptr) != noErr) return 0;
  if (name != nullptr) {
    // The length is in UTF-16 units and the copy below in bytes, hence the factor of 2. The buffer
    // holds 255 units and nothing checks this, so keep test names shorter.
    name->length = static_cast<UInt16>(item.leaf.size());
    std::memcpy(name->unicode, item.leaf.data(), item.leaf.size() * 2);
  }
  return 1;
}

std::uint32_t FakeSpecFromItem(FSSpec* fsSpec, HostFolderItem handle) {
  const Item& item = *reinterpret_cast<const Item*>(handle);
  if (!item.specFolder) return 0;
  // A Pascal string: the first byte is the length, 12 for "present.aiff", and the name follows
  // without a terminator. At most 63 bytes of name fit.
  unsigned char pascal[64] = {static_cast<unsigned char>(item.specName.size())};
  std::memcpy(pascal + 1, item.specName.data(), item.specName.size());
  return FSMakeFSSpecFromPath(item.specFolder->c_str(), pascal, fsSpec) == noErr ? 1 : 0;
}

void* WrappingResolver(const char* name) {
  if (std::strcmp(name, "REALFSRefFromFolderItem") == 0) {
    return reinterpret_cast<void*>(&FakeRefFromItem);
  }
  if (std::strcmp(name, "REALFSSpecFromFolderItem") == 0) {
    return reinterpret_cast<void*>(&FakeSpecFromItem);
  }
  // Every other name goes to the host runtime's own resolver, so the remaining entries behave as
  // usual.
  return TestHooks::resolver()(name);
}

// Each test describes an `Item`, passes its address as the opaque handle, and checks both the URL
// and the trace, which shows the route the conversion took.
class FolderItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::SetResolver(&WrappingResolver);
    // The process id keeps test processes running at the same time out of each other's folders.
    folder_ = fs::temp_directory_path() / ("zqv-folder-item-" + std::to_string(getpid()));
    fs::create_directories(folder_);
    // The temporary stream closes at the end of the statement, so the file is on disk before a
    // test asks for a reference to it.
    std::ofstream(folder_ / "present.aiff") << "x";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Converts the item and answers the URL's text ("" for nil) and the lines written.
  std::string Convert(const Item* item, std::vector<std::string>* lines) {
    CFURLRef url = nil;
    *lines = Traced([&] {
      url = MakeCFURLfromFolderItem(reinterpret_cast<HostFolderItem>(const_cast<Item*>(item)));
    });
    if (url == nil) return "";
    std::string text = zqv::rt::toUTF8(CFURLGetString(url));
    // The conversion hands over a reference that the caller must release; the text was copied out
    // first.
    CFRelease(url);
    return text;
  }
  // Only the leaf is expected in percent-encoded form. The folder is inserted as it is, so its
  // path must need no encoding.
  std::string FileURL(const std::string& leafEncoded) const {
    return "file://" + folder_.string() + "/" + leafEncoded;
  }

  fs::path folder_;
};

TEST_F(FolderItemTest, ANullItemGivesNilAfterOneLine) {
  std::vector<std::string> lines;
  EXPECT_EQ(Convert(nullptr, &lines), "");
  EXPECT_EQ(lines, std::vector<std::string>{kPrefix + "MakeCFURLfromFolderItem"});
  plugin_test::Console console;
  EXPECT_EQ(MakeNSURLfromFolderItem(nullptr), nil);
  // The NSURL variant writes nothing for null, not even the opening line that the CFURL variant
  // traces.
  EXPECT_TRUE(console.stop().empty());
}

TEST_F(FolderItemTest, AnExistingItemIsFoundByItsOwnReference) {
  // The folder and leaf are set as well, yet the trace stops at "got ref": once the item's own
  // reference is found, the folder is not asked for.
  const Item item{(folder_ / "present.aiff").string(), folder_.string(), u"present.aiff", {}, {}};
  std::vector<std::string> lines;
  EXPECT_EQ(Convert(&item, &lines), FileURL("present.aiff"));
  EXPECT_EQ(lines, (std::vector<std::string>{kPrefix + "MakeCFURLfromFolderItem",
                                             kPrefix + "REALFSRefFromFolderItem for ref",
                                             kPrefix + "REALFSRefFromFolderItem got ref"}));
}

// File names are bytes on this system: the leaf name is appended as the host gave it, so a
// precomposed name stays precomposed and a decomposed one decomposed.
TEST_F(FolderItemTest, ANewItemIsItsFolderWithTheLeafNameAppendedAsGiven) {
  // With no reference of its own, the item is resolved through its folder. The e stays a plain
  // letter and U+0301 becomes the bytes CC 81, so "%CC%81" follows it.
  const Item decomposed{{}, folder_.string(), u"Cafe\u0301.wav", {}, {}};
  std::vector<std::string> lines;
  EXPECT_EQ(Convert(&decomposed, &lines), FileURL("Cafe%CC%81.wav"));
  // U+00C5 gives C3 85 and U+00F6 gives C3 B6. The # has to become %23, or it would start a URL
  // fragment.
  const Item item{{}, folder_.string(), u"\u00C5ngstr\u00F6m #1.wav", {}, {}};
  EXPECT_EQ(Convert(&item, &lines), FileURL("%C3%85ngstr%C3%B6m%20%231.wav"));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], kPrefix + "MakeCFURLfromFolderItem");
  EXPECT_EQ(lines[1], kPrefix + "REALFSRefFromFolderItem for ref");
  EXPECT_EQ(lines[2], kPrefix + "REALFSRefFromFolderItem got ref and name");
  EXPECT_NE(lines[3].find(folder_.filename().string()), std::string::npos);  // the folder URL
  // Counted in UTF-16 units: 8 for the first word, 1 for the space, 2 for "#1" and 4 for ".wav".
  EXPECT_EQ(lines[4], kPrefix + "name.length <15>");
  EXPECT_NE(lines[5].find("\u00C5ngstr\u00F6m #1.wav"), std::string::npos);      // the name
  EXPECT_NE(lines[6].find("%C3%85ngstr%C3%B6m%20%231.wav"), std::string::npos);  // the result

  // Must exist before the conversion, which autoreleases its result. The count of 1 below then
  // means that the pool holds the sole reference.
  plugin_test::Pool pool;
  id url = MakeNSURLfromFolderItem(reinterpret_cast<HostFolderItem>(const_cast<Item*>(&item)));
  ASSERT_NE(url, nil);
  EXPECT_EQ(zqv::rt::retainCount(url), 1u);
  // The URL's file system path is the host's name, byte for byte.
  EXPECT_EQ(zqv::rt::toUTF8(zqv::rt::send<id>(url, zqv::rt::sel("path"))),
            (folder_ / "\xC3\x85ngstr\xC3\xB6m #1.wav").string());
}

// The folder reference succeeds here, but with no name to append it would stand for the folder
// itself, so the conversion goes on to the FSSpec. The 0 in the last line is `noErr`.
TEST_F(FolderItemTest, AnEmptyLeafNameFallsThroughToTheFSSpec) {
  const Item item{{}, folder_.string(), u"", folder_.string(), "present.aiff"};
  std::vector<std::string> lines;
  EXPECT_EQ(Convert(&item, &lines), FileURL("present.aiff"));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], kPrefix + "REALFSRefFromFolderItem got ref and name");
  EXPECT_EQ(lines[4], kPrefix + "name.length <0>");
  EXPECT_EQ(lines[5], kPrefix + "Trying FSSpec");
  EXPECT_EQ(lines[6], kPrefix + "FSpMakeFSRef <0>");
}

TEST_F(FolderItemTest, TheFSSpecOfAMissingItemGivesNilWithItsResultCode) {
  // The spec's folder exists and the file does not. The spec entry still succeeds, and the failure
  // comes from `FSpMakeFSRef`, whose code is traced.
  const Item item{{}, {}, u"", folder_.string(), "absent.aiff"};
  std::vector<std::string> lines;
  EXPECT_EQ(Convert(&item, &lines), "");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       kPrefix + "MakeCFURLfromFolderItem",
                       kPrefix + "REALFSRefFromFolderItem for ref", kPrefix + "Trying FSSpec",
                       kPrefix + "FSpMakeFSRef <" + std::to_string(fnfErr) + ">"}));
}

TEST_F(FolderItemTest, AnItemWithoutReferencesOrFSSpecGivesNil) {
  // All optionals are empty, so both entries answer 0. The missing `FSpMakeFSRef` line shows that
  // the conversion stops when it gets no spec.
  const Item item{};
  std::vector<std::string> lines;
  EXPECT_EQ(Convert(&item, &lines), "");
  EXPECT_EQ(lines, (std::vector<std::string>{kPrefix + "MakeCFURLfromFolderItem",
                                             kPrefix + "REALFSRefFromFolderItem for ref",
                                             kPrefix + "Trying FSSpec"}));
}

// Before the selector is defined, even an extra leave changes nothing, and the failed query leaves
// `depth` at -7. Once it is set to 1, two enters give 3 and two leaves return it to 1. The
// selector is process-wide, so this needs a process where nothing has defined it.
TEST(CallbackDepthTest, EnterAndLeaveCountOnlyOnceTheSelectorIsDefined) {
  PLUGIN_TEST_IN_FRESH_PROCESS({
    constexpr OSType kDepth = FourCharCode('Z', 'Q', 'V', 'm');
    SInt32 depth = -7;
    EnterHostCallback();
    LeaveHostCallback();
    LeaveHostCallback();
    EXPECT_EQ(Gestalt(kDepth, &depth), gestaltUndefSelectorErr);
    EXPECT_EQ(depth, -7);
    SetGestaltValue(kDepth, 1);
    EnterHostCallback();
    EnterHostCallback();
    EXPECT_EQ(Gestalt(kDepth, &depth), noErr);
    EXPECT_EQ(depth, 3);
    LeaveHostCallback();
    LeaveHostCallback();
    Gestalt(kDepth, &depth);
    EXPECT_EQ(depth, 1);
  });
}

}  // namespace

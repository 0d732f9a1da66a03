// Folder items: the file-system references and FSSpec records a plug-in makes of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/hostrt/RuntimeFixture.h"
#include "zqv/host/Runtime.h"
#include "zqv/host/Testing.h"

namespace {

using namespace zqv::host;
using hostrt_test::RuntimeTest;
namespace fs = std::filesystem;

// Passes paths under a scratch folder to bundle methods as FolderItem values and reads back a
// boolean or a string. The folder holds one file, exists.txt, so a case can choose between an
// existing item, a new name in an existing folder and a missing folder. A null string is the
// answer when no reference or record can be made.
class FolderItemTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // The process id keeps test processes running at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("zqv-folder-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "exists.txt") << "x";
  }
  void TearDown() override {
    fs::remove_all(dir);
    RuntimeTest::TearDown();
  }
  Value callWith(const char* method, const fs::path& path) {
    // The object is released on return, before the fixture counts live objects, while the result
    // outlives it.
    Object object = make(1);
    return runtime.call(object, method, {FolderItem{path.string()}});
  }
  fs::path dir;
};

TEST_F(FolderItemTest, WithoutANameBufferOnlyAnExistingItemHasAReference) {
  EXPECT_TRUE(callWith("itemExists", dir / "exists.txt").boolean());
  EXPECT_TRUE(callWith("itemExists", dir).boolean());
  EXPECT_FALSE(callWith("itemExists", dir / "missing.aiff").boolean());
}

TEST_F(FolderItemTest, WithANameBufferTheFolderAndLeafNameAreGiven) {
  EXPECT_EQ(callWith("leafName", dir / "new file.aiff").text(), "new file.aiff");
  EXPECT_EQ(callWith("leafName", dir / "\xC3\xA9t\xC3\xA9.aiff").text(), "\xC3\xA9t\xC3\xA9.aiff");
  EXPECT_EQ(callWith("leafName", dir / "exists.txt").text(), "exists.txt");
  // The item's folder must exist.
  EXPECT_TRUE(callWith("leafName", dir / "missing" / "x.aiff").isNullString());
  // The root has no leaf name to give.
  EXPECT_TRUE(callWith("leafName", "/").isNullString());
}

TEST_F(FolderItemTest, AnFSSpecNamesTheLeafInMacRoman) {
  Value name = callWith("specName", dir / "caf\xC3\xA9.aiff");
  // The accented letter takes two bytes in UTF-8 but the single byte 0x8E in Mac Roman.
  EXPECT_EQ(name.hostText().bytes, "caf\x8E.aiff");
  EXPECT_EQ(name.text(), "caf\xC3\xA9.aiff");
  // No Mac Roman form, or longer than 63 bytes: it cannot be named so.
  EXPECT_TRUE(callWith("specName", dir / "\xE6\x97\xA5\xE6\x9C\xAC.aiff").isNullString());
  EXPECT_TRUE(callWith("specName", dir / std::string(64, 'a')).isNullString());
  EXPECT_FALSE(callWith("specName", dir / std::string(63, 'a')).isNullString());
}

}  // namespace

// File references and FSSpecs on real files and folders in a fresh temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zqv/carbon.h"
#include "zqv/foundation.h"

namespace {

// Checks that Carbon file references and FSSpecs agree with what is really on disk. Each test
// builds files under root_, turns a path into an FSRef through makeRef, then reads it back with
// pathOf and urlOf and compares. FSSpecs start from a folder plus a Pascal-string name, and
// FSpMakeFSRef turns them into references that the same helpers read. SetUp must fill root_ before
// a test body runs, and TearDown deletes the whole folder afterwards.
class FileRefs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zqv-fsref-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // References give back canonical paths, so root_ must have its symbolic links resolved too, or
    // the comparisons would fail wherever /tmp is a link. realpath allocates the result, hence the
    // free.
    char* canonical = realpath(pattern, nullptr);
    root_ = canonical;
    std::free(canonical);
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // ASSERT_NE returns from this helper only: a failed open marks the test as failed, but the
  // calling test body goes on.
  static void makeFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fputs("x", file);
    std::fclose(file);
  }
  static OSErr makeRef(const std::string& path, FSRef* ref, Boolean* isDirectory = nullptr) {
    return FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), ref, isDirectory);
  }
  // Gives an empty string on failure; a test that needs the reason passes result, which is set on
  // success and failure alike.
  static std::string pathOf(const FSRef& ref, OSStatus* result = nullptr) {
    UInt8 buffer[4096] = {};
    OSStatus r = FSRefMakePath(&ref, buffer, sizeof buffer);
    if (result != nullptr) *result = r;
    return r == noErr ? std::string(reinterpret_cast<char*>(buffer)) : std::string();
  }
  static std::string urlOf(const FSRef& ref) {
    CFURLRef url = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
    if (url == nil) return "(nil)";
    // CFURLGetString hands out a string the URL owns, so its text is copied before the URL is
    // released.
    std::string text = zqv::rt::toUTF8(CFURLGetString(url));
    CFRelease(url);
    return text;
  }
  // Puts the length byte in front: "new.aiff" becomes 8 and then its eight bytes. The length comes
  // from size(), so a zero byte inside the name is counted.
  static std::string pascal(const std::string& bytes) {
    return std::string(1, static_cast<char>(bytes.size())) + bytes;
  }
  std::string root_;
};

TEST_F(FileRefs, FilesAndFoldersGiveTheirPathAndFileURL) {
  makeFile(root_ + "/a b.txt");
  FSRef file{};
  // Starts as neither 0 nor 1, so the check below proves that the call wrote it.
  Boolean isDirectory = 9;
  ASSERT_EQ(makeRef(root_ + "/a b.txt", &file, &isDirectory), noErr);
  EXPECT_EQ(isDirectory, 0);
  EXPECT_EQ(pathOf(file), root_ + "/a b.txt");
  EXPECT_EQ(urlOf(file), "file://" + root_ + "/a%20b.txt");

  // A folder, named in a roundabout way: the reference holds its canonical path, and its URL
  // ends with a slash.
  ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
  FSRef folder{};
  ASSERT_EQ(makeRef(root_ + "/sub/../sub/./", &folder, &isDirectory), noErr);
  EXPECT_EQ(isDirectory, 1);
  EXPECT_EQ(pathOf(folder), root_ + "/sub");
  EXPECT_EQ(urlOf(folder), "file://" + root_ + "/sub/");

  FSRef top{};
  ASSERT_EQ(makeRef("/", &top), noErr);
  EXPECT_EQ(pathOf(top), "/");
  // The root's path already ends in a slash, so no second one is added.
  EXPECT_EQ(urlOf(top), "file:///");
}

TEST_F(FileRefs, MissingItemsAndBadArgumentsAreRefused) {
  makeFile(root_ + "/file");
  FSRef ref{};
  EXPECT_EQ(makeRef(root_ + "/missing", &ref), fnfErr);
  EXPECT_EQ(makeRef(root_ + "/missing/deeper", &ref), fnfErr);
  // Using a file as a folder is a different POSIX error from a missing name, yet it must give the
  // same fnfErr.
  EXPECT_EQ(makeRef(root_ + "/file/under-a-file", &ref), fnfErr);
  EXPECT_EQ(makeRef("", &ref), paramErr);
  EXPECT_EQ(FSPathMakeRef(nullptr, &ref, nullptr), paramErr);
  EXPECT_EQ(makeRef(root_, nullptr), paramErr);

  // A reference that was never made by FSPathMakeRef names nothing.
  FSRef garbage{};
  OSStatus result = noErr;
  pathOf(garbage, &result);
  EXPECT_EQ(result, paramErr);
  EXPECT_EQ(urlOf(garbage), "(nil)");

  // The path buffer must hold the path and its zero byte.
  ASSERT_EQ(makeRef(root_ + "/file", &ref), noErr);
  const std::string path = root_ + "/file";
  UInt8 buffer[4096];
  EXPECT_EQ(FSRefMakePath(&ref, buffer, static_cast<UInt32>(path.size())), paramErr);
  EXPECT_EQ(FSRefMakePath(&ref, buffer, static_cast<UInt32>(path.size() + 1)), noErr);
  EXPECT_EQ(FSRefMakePath(&ref, nullptr, 100), paramErr);
}

TEST_F(FileRefs, AReferenceNoLongerResolvesOnceItsItemIsDeletedOrReplaced) {
  const std::string path = root_ + "/item";
  makeFile(path);
  FSRef deleted{};
  ASSERT_EQ(makeRef(path, &deleted), noErr);
  ASSERT_EQ(unlink(path.c_str()), 0);
  OSStatus result = noErr;
  pathOf(deleted, &result);
  EXPECT_EQ(result, fnfErr);
  EXPECT_EQ(urlOf(deleted), "(nil)");

  // Another file under the same name is another item.
  makeFile(root_ + "/other");
  FSRef replaced{};
  ASSERT_EQ(makeRef(root_ + "/other", &replaced), noErr);
  // Made while the old "other" still exists, so the two files cannot share an inode number;
  // deleting first could let the number be reused.
  makeFile(path);
  ASSERT_EQ(rename(path.c_str(), (root_ + "/other").c_str()), 0);
  pathOf(replaced, &result);
  EXPECT_EQ(result, fnfErr);
  FSRef fresh{};
  ASSERT_EQ(makeRef(root_ + "/other", &fresh), noErr);
  EXPECT_EQ(pathOf(fresh), root_ + "/other");
}

TEST_F(FileRefs, PathsFarLongerThanTheReferenceWork) {
  std::string path = root_;
  for (int i = 0; i < 12; ++i) {
    path += "/folder-with-a-rather-long-name-" + std::to_string(i);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  path += "/leaf.wav";
  makeFile(path);
  // Ten folders add 33 bytes each, two add 34 and the leaf adds 9: 407 bytes even before root_ is
  // counted.
  ASSERT_GT(path.size(), 400u);
  FSRef ref{};
  ASSERT_EQ(makeRef(path, &ref), noErr);
  EXPECT_EQ(pathOf(ref), path);
  EXPECT_EQ(urlOf(ref), "file://" + path);
}

TEST_F(FileRefs, AnFSSpecNamesAnItemThatNeedNotExistYet) {
  FSSpec fsSpec{};
  ASSERT_EQ(FSMakeFSSpecFromPath(root_.c_str(),
                                 reinterpret_cast<const unsigned char*>(pascal("new.aiff").c_str()),
                                 &fsSpec),
            noErr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fsSpec.name + 1), fsSpec.name[0]), "new.aiff");
  // The unary plus passes the macro a temporary value instead of a reference to the struct's
  // field.
  EXPECT_LT(+fsSpec.vRefNum, 0);
  EXPECT_GT(+fsSpec.parID, 0);

  FSRef ref{};
  // The same fsSpec fails here and resolves once the file exists, so the lookup happens at this
  // call and not when the fsSpec was made.
  EXPECT_EQ(FSpMakeFSRef(&fsSpec, &ref), fnfErr);
  makeFile(root_ + "/new.aiff");
  ASSERT_EQ(FSpMakeFSRef(&fsSpec, &ref), noErr);
  EXPECT_EQ(pathOf(ref), root_ + "/new.aiff");

  // Through the UTF-8 path: the same folder and name.
  FSSpec fromPath{};
  ASSERT_EQ(zqv::platform::makeFSSpecFromPOSIXPath((root_ + "/new.aiff").c_str(), &fromPath),
            noErr);
  EXPECT_EQ(+fromPath.vRefNum, +fsSpec.vRefNum);
  EXPECT_EQ(+fromPath.parID, +fsSpec.parID);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fromPath.name), 9), pascal("new.aiff"));

  // A fsSpec whose folder has gone names nothing.
  ASSERT_EQ(mkdir((root_ + "/gone").c_str(), 0755), 0);
  FSSpec inGone{};
  // Made while the folder still exists, because a missing folder is refused already at this step.
  ASSERT_EQ(zqv::platform::makeFSSpecFromPOSIXPath((root_ + "/gone/x").c_str(), &inGone), noErr);
  ASSERT_EQ(rmdir((root_ + "/gone").c_str()), 0);
  EXPECT_EQ(FSpMakeFSRef(&inGone, &ref), fnfErr);
  FSSpec unknownFolder = fsSpec;
  // Only the folder ID differs from the fsSpec that resolved above, so the ID alone causes the
  // refusal.
  unknownFolder.parID = 0x7FFFFFF0;
  EXPECT_EQ(FSpMakeFSRef(&unknownFolder, &ref), fnfErr);
}

TEST_F(FileRefs, FSSpecNamesAreMacRomanOfAtMost63Bytes) {
  // "\x8A" is a-umlaut in Mac Roman: the file it names is the UTF-8 "\xC3\xA4".
  makeFile(root_ + "/b\xC3\xA4r");
  FSSpec fsSpec{};
  ASSERT_EQ(
      FSMakeFSSpecFromPath(
          root_.c_str(), reinterpret_cast<const unsigned char*>(pascal("b\x8Ar").c_str()), &fsSpec),
      noErr);
  FSRef ref{};
  ASSERT_EQ(FSpMakeFSRef(&fsSpec, &ref), noErr);
  EXPECT_EQ(pathOf(ref), root_ + "/b\xC3\xA4r");

  FSSpec fromPath{};
  ASSERT_EQ(zqv::platform::makeFSSpecFromPOSIXPath((root_ + "/b\xC3\xA4r").c_str(), &fromPath),
            noErr);
  // Four bytes are the length and three Mac Roman characters, although the UTF-8 name itself takes
  // four bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fromPath.name), 4), pascal("b\x8Ar"));

  // None of these leaves exists on disk, so the result depends on the name alone. The limit
  // applies after conversion: 62 letters and "\xC3\xA9" are 64 bytes of UTF-8 but 63 of Mac Roman,
  // and pass.
  struct Case {
    const char* what;
    std::string leaf;  // UTF-8
    OSErr expected;
  } cases[] = {
      {"63 bytes", std::string(63, 'n'), noErr},
      {"64 bytes", std::string(64, 'n'), paramErr},
      {"62 ASCII and one two-byte UTF-8 character that is one byte in Mac Roman",
       std::string(62, 'n') + "\xC3\xA9", noErr},
      {"a character Mac Roman lacks", "\xE4\xB8\xAD.wav", paramErr},
      {"an emoji", "\xF0\x9F\x98\x80", paramErr},
      {"not UTF-8", "\xFF\xFE", paramErr},
      {"dot dot", "..", paramErr},
  };
  for (const Case& c : cases) {
    FSSpec out{};
    EXPECT_EQ(zqv::platform::makeFSSpecFromPOSIXPath((root_ + "/" + c.leaf).c_str(), &out),
              c.expected)
        << c.what;
  }
  EXPECT_EQ(zqv::platform::makeFSSpecFromPOSIXPath((root_ + "/no-folder/x").c_str(), &fsSpec),
            fnfErr);

  // The explicit length 3 keeps the zero byte and the "b" after it; without it the string would
  // end at "a", a valid name.
  const std::string badPascal[] = {pascal(""), pascal(std::string(64, 'n')), pascal("a/b"),
                                   pascal(std::string("a\0b", 3)), pascal(".")};
  for (const std::string& name : badPascal) {
    EXPECT_EQ(FSMakeFSSpecFromPath(root_.c_str(),
                                   reinterpret_cast<const unsigned char*>(name.c_str()), &fsSpec),
              paramErr)
        << name.size();
  }
  // A plain file given as the folder counts as a folder not found, not as a bad argument.
  makeFile(root_ + "/plain");
  EXPECT_EQ(
      FSMakeFSSpecFromPath((root_ + "/plain").c_str(),
                           reinterpret_cast<const unsigned char*>(pascal("x").c_str()), &fsSpec),
      fnfErr);
}

}  // namespace

// The speaking-lock folder: only a real folder of this user that nobody else may enter is used,
// nothing planted in its place is followed, and without one a process still sees its own speech.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/SpeakingLock.h"
#include "tests/support/Folders.h"

namespace zqv::engine {
namespace {

namespace fs = std::filesystem;

using zqv::test::folderContents;

// A scratch folder with an environment of its own: XDG_RUNTIME_DIR and TMPDIR point into it.
class SpeakingLockFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zqv-lock-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "tmp");
    fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::create_directory(root_ / "elsewhere");
    fs::permissions(root_ / "elsewhere", fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path fallback() const { return root_ / "tmp" / ("zqv-" + std::to_string(::getuid())); }
  std::string lockName() const { return "speaking-" + std::to_string(::getpid()); }

  // Speaks for a moment: while it does, this process sees itself speaking and nothing appears
  // under "elsewhere"; afterwards it sees nobody speaking and no lock file is left.
  void speakAndCheck(const fs::path& expectedFolder) {
    EXPECT_FALSE(anyProcessSpeaking());
    beginSpeakingAloud();
    EXPECT_TRUE(anyProcessSpeaking());
    if (!expectedFolder.empty()) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(expectedFolder / lockName())))
          << expectedFolder;
    }
    EXPECT_EQ(folderContents(root_ / "elsewhere"), std::vector<std::string>{});
    endSpeakingAloud();
    EXPECT_FALSE(anyProcessSpeaking());
    if (!expectedFolder.empty()) {
      EXPECT_FALSE(fs::exists(expectedFolder / lockName()));
    }
    EXPECT_EQ(folderContents(root_ / "elsewhere"), std::vector<std::string>{});
  }

  fs::path root_;
};

TEST_F(SpeakingLockFolder, APrivateRuntimeFolderIsUsed) {
  fs::create_directory(root_ / "run");
  fs::permissions(root_ / "run", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  speakAndCheck(root_ / "run" / "zqv-speech");
  EXPECT_EQ(fs::status(root_ / "run" / "zqv-speech").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(fallback()));
}

TEST_F(SpeakingLockFolder, ARuntimeFolderThatIsALinkOrOpenToOthersIsPassedOver) {
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "link");
  fs::create_directory(root_ / "open");
  fs::permissions(root_ / "open", fs::perms::all);
  for (const char* runtime : {"link", "open"}) {
    SCOPED_TRACE(runtime);
    ::setenv("XDG_RUNTIME_DIR", (root_ / runtime).c_str(), 1);
    speakAndCheck(fallback() / "zqv-speech");
    EXPECT_EQ(folderContents(root_ / "open"), std::vector<std::string>{});
  }
  EXPECT_EQ(fs::status(fallback()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// What another user could plant in the shared temporary folder, or what a mistake could leave:
// none of it is followed, and this process still sees its own speech.
TEST_F(SpeakingLockFolder, APlantedFolderIsNotUsedAndNothingIsFollowed) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& fallback, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"the per-user folder is a link",
       [](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(e, f); }},
      {"the per-user folder is open to others",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::all);
       }},
      {"the per-user folder is a file",
       [](const fs::path& f, const fs::path&) { std::fclose(std::fopen(f.c_str(), "w")); }},
      {"the lock folder is a link",
       [](const fs::path& f, const fs::path& e) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::owner_all);
         fs::create_directory_symlink(e, f / "zqv-speech");
       }},
      {"the lock file is a link",
       [](const fs::path& f, const fs::path& e) {
         fs::create_directories(f / "zqv-speech");
         fs::permissions(f, fs::perms::owner_all);
         fs::permissions(f / "zqv-speech", fs::perms::owner_all);
         fs::create_symlink(e / "planted",
                            f / "zqv-speech" / ("speaking-" + std::to_string(::getpid())));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(fallback(), ec);
    c.plant(fallback(), root_ / "elsewhere");
    speakAndCheck({});
  }
}

TEST_F(SpeakingLockFolder, APerUserFolderOfAnotherOwnerIsNotUsed) {
  if (::getuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  fs::create_directory(fallback());
  fs::permissions(fallback(), fs::perms::owner_all);
  ASSERT_EQ(::chown(fallback().c_str(), 65534, 65534), 0);
  speakAndCheck({});
  EXPECT_EQ(folderContents(fallback()), std::vector<std::string>{});
}

// The attack itself: another user plants the victim's folder in the shared /tmp as a link to a
// folder the victim may write into. The victim, a process of a user id of its own, neither
// makes nor locks anything there, and still sees its own speech.
TEST_F(SpeakingLockFolder, AnotherUsersLinkInTheSharedTmpIsNotFollowed) {
  if (::getuid() != 0) GTEST_SKIP() << "acting as two users needs root";
  const uid_t victim = 60000 + uid_t(::getpid() % 5000);
  const fs::path planted = "/tmp/zqv-" + std::to_string(victim);
  std::error_code ec;
  fs::remove_all(planted, ec);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(root_ / "elsewhere", fs::perms::all);
  fs::create_directory_symlink(root_ / "elsewhere", planted);
  pid_t child = ::fork();
  if (child == 0) {
    ::unsetenv("TMPDIR");
    if (::setgid(victim) != 0 || ::setuid(victim) != 0) ::_exit(10);
    if (anyProcessSpeaking()) ::_exit(11);
    beginSpeakingAloud();
    if (!anyProcessSpeaking()) ::_exit(12);
    endSpeakingAloud();
    if (anyProcessSpeaking()) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::remove(planted, ec);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(folderContents(root_ / "elsewhere"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zqv::engine

// What other processes leave and do: a process killed while it speaks leaves no lock file, no
// engine worker and no answer of isAnyApplicationSpeaking behind, one killed while it renders
// leaves no file, and another user of the machine cannot change what this user's
// isAnyApplicationSpeaking answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SpeechTestSupport.h"
#include "tests/support/Processes.h"

namespace speechtest {
namespace {

namespace fs = std::filesystem;

const std::string kChild = ZQV_BUILD_DIR "/bin/zqv_speech_child";

bool anySpeaking() {
  return send<BOOL>(zqv::rt::lookUpClass("NSSpeechSynthesizer"), sel("isAnyApplicationSpeaking")) ==
         YES;
}

// The files in `folder` whose names begin with `prefix`.
std::vector<std::string> names(const fs::path& folder, const std::string& prefix = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(std::move(name));
  }
  return out;
}

using zqv::test::childrenOf;
using zqv::test::running;

// Starts zqv_speech_child with `arguments` and waits until it says that it speaks.
pid_t startChild(const std::vector<std::string>& arguments) {
  return zqv::test::startChildWhenReady(kChild, arguments);
}

// A runtime folder of the test's own (this user's alone, as a real one is), so that other
// processes of this user that speak meanwhile do not count.
class PrivateRuntime {
 public:
  PrivateRuntime() : folder_(tempFolder("cross-process-runtime")) {
    fs::permissions(folder_, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  }
  ~PrivateRuntime() { ::unsetenv("XDG_RUNTIME_DIR"); }
  fs::path lockFolder() const { return folder_ / "zqv-speech"; }

 private:
  fs::path folder_;
};

TEST(CrossProcess, AKilledSpeakerLeavesNoLockFileAndNoEngineWorker) {
  PoolScope pool;
  PrivateRuntime runtime;
  EXPECT_FALSE(anySpeaking());
  const pid_t child = startChild({});
  ASSERT_GT(child, 0) << "the child did not start speaking";
  const std::vector<pid_t> workers = childrenOf(child);
  EXPECT_TRUE(anySpeaking());
  const std::string lockFile = "speaking-" + std::to_string(child);
  // (The folder also holds the engine workers' budget, whose files stay.)
  EXPECT_EQ(names(runtime.lockFolder(), "speaking-"), std::vector<std::string>{lockFile});

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(anySpeaking());
  // The probe removed the dead process's file.
  EXPECT_EQ(names(runtime.lockFolder(), "speaking-"), std::vector<std::string>{});
  // The child's engine workers end with it.
  EXPECT_FALSE(workers.empty()) << "the speaking child has no engine worker";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pid_t worker : workers) {
    while (running(worker) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(running(worker)) << "engine worker " << worker << " outlived its host";
  }
}

TEST(CrossProcess, AKilledRenderLeavesNoFile) {
  PoolScope pool;
  const fs::path folder = tempFolder("killed-render");
  const pid_t child = startChild({"--render", (folder / "speech.wav").string()});
  ASSERT_GT(child, 0) << "the child did not start rendering";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(names(folder), std::vector<std::string>{});
}

// A user of the machine made for the test, removed with it.
class SecondUser {
 public:
  SecondUser() : name_("zqvt" + std::to_string(::getpid() % 1000000)) {
    const std::string command =
        "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    made_ = std::system(command.c_str()) == 0;
  }
  ~SecondUser() {
    if (made_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const {
    std::string out = output("id -u " + name_);
    return static_cast<uid_t>(std::strtoul(out.c_str(), nullptr, 10));
  }
  // A process of this user that holds an exclusive lock on the file `path` (made if need be)
  // until it is killed; answers its id once the lock is held, or -1.
  pid_t holdLock(const std::string& path) const {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const uid_t id = uid();
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      if (::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(10);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(11);
      if (::write(ready[1], "l", 1) != 1) ::_exit(12);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool locked = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!locked) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return -1;
    }
    return child;
  }

  static std::string output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      ::pclose(pipe);
    }
    return out;
  }

 private:
  std::string name_;
  bool made_ = false;
};

// The user whose answer is checked: a process of a user id of its own, forked from this one,
// without XDG_RUNTIME_DIR, so that its lock folder is the per-user folder in /tmp. Answers 0
// for NO, 1 for YES, another number when the check could not run.
int answerAs(uid_t user) {
  pid_t child = ::fork();
  if (child == 0) {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("TMPDIR");
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(10);
    ::_exit(anySpeaking() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Another user plants what would make this user's isAnyApplicationSpeaking answer YES: a lock
// file that it holds, in a folder of its own made in this user's place in /tmp, or reached from
// there through a symbolic link. Neither is used, and the other user's own speech does not
// count either.
TEST(CrossProcess, AnotherUserCannotChangeWhetherThisUserSeesSpeech) {
  if (::getuid() != 0) GTEST_SKIP() << "creating a second user needs root";
  SecondUser other;
  if (!other.made()) GTEST_SKIP() << "useradd could not create a user";
  const uid_t victim = 61000 + uid_t(::getpid() % 4000);
  const fs::path victimFolder = "/tmp/zqv-" + std::to_string(victim);
  const fs::path otherFolder = "/tmp/zqv-" + std::to_string(other.uid());
  const fs::path lure = "/tmp/zqv-lure-" + std::to_string(::getpid());
  std::error_code ec;
  auto cleanUp = [&] {
    fs::remove_all(victimFolder, ec);
    fs::remove_all(otherFolder, ec);
    fs::remove_all(lure, ec);
  };
  cleanUp();
  ASSERT_EQ(answerAs(victim), 0);
  // A folder that the other user may write into, with the lock files it holds.
  fs::create_directories(lure / "zqv-speech");
  fs::permissions(lure, fs::perms::all);
  fs::permissions(lure / "zqv-speech", fs::perms::all);
  ASSERT_EQ(::chown(lure.c_str(), other.uid(), other.uid()), 0);
  ASSERT_EQ(::chown((lure / "zqv-speech").c_str(), other.uid(), other.uid()), 0);
  // The other user speaking for real: its own folder, with its lock held.
  fs::create_directories(otherFolder / "zqv-speech");
  fs::permissions(otherFolder, fs::perms::owner_all);
  fs::permissions(otherFolder / "zqv-speech", fs::perms::owner_all);
  ASSERT_EQ(::chown(otherFolder.c_str(), other.uid(), other.uid()), 0);
  ASSERT_EQ(::chown((otherFolder / "zqv-speech").c_str(), other.uid(), other.uid()), 0);
  const pid_t holders[] = {other.holdLock((lure / "zqv-speech" / "speaking-1").string()),
                           other.holdLock((otherFolder / "zqv-speech" / "speaking-1").string())};
  auto stopHolders = [&] {
    for (pid_t holder : holders) {
      if (holder <= 0) continue;
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
  };
  if (holders[0] <= 0 || holders[1] <= 0) {
    stopHolders();
    cleanUp();
    FAIL() << "the other user's processes could not take their locks";
  }

  struct Case {
    const char* what;
    void (*plant)(const fs::path& victimFolder, const fs::path& lure);
  } cases[] = {
      {"nothing planted", [](const fs::path&, const fs::path&) {}},
      {"the other user's folder in this user's place",
       [](const fs::path& v, const fs::path& l) { fs::rename(l, v); }},
      {"a link to the other user's folder",
       [](const fs::path& v, const fs::path& l) { fs::create_directory_symlink(l, v); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant(victimFolder, lure);
    EXPECT_EQ(answerAs(victim), 0);
    if (fs::is_symlink(victimFolder, ec)) {
      fs::remove(victimFolder, ec);
    } else if (fs::exists(victimFolder / "zqv-speech" / "speaking-1", ec)) {
      fs::rename(victimFolder, lure, ec);
    } else {
      fs::remove_all(victimFolder, ec);
    }
  }
  stopHolders();
  cleanUp();
}

}  // namespace
}  // namespace speechtest

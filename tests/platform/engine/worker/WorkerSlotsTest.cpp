// The engine workers' budget shared by a user's processes: slots are taken until none is free
// and come back when given back or when their holder is killed; a folder that cannot be trusted
// leaves each process to a pool of its own, said once; another user can neither take nor block
// a slot; a pool counts its workers and the free slots; and zqv-say renders at once keep to the
// budget, each with a first worker of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/worker/WorkerPool.h"
#include "engine/worker/WorkerSlots.h"
#include "internal/Hooks.h"
#include "tests/support/Folders.h"
#include "tests/support/Processes.h"

extern char** environ;

namespace zqv::engine::worker {
namespace {

namespace fs = std::filesystem;

using test::folderContents;

// Runs `body` in a child process, whose exit status it answers (-1 when it did not exit). The
// child starts with this process's state, so what it logs once is logged there afresh.
int inChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A child that takes `slots` slots, says so on a pipe and holds them until it is killed; with
// `user`, as that user.
pid_t startHolder(int slots, uid_t user = ::getuid()) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (user != ::getuid() && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(3);
    std::vector<WorkerSlot> held(static_cast<std::size_t>(slots));
    for (WorkerSlot& slot : held) {
      if (!takeWorkerSlot(slot) || !slot.held()) ::_exit(1);
    }
    if (::write(ready[1], "r", 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool said = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!said && child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

int gLogLines = 0;
void countLine(std::string_view line) {
  if (line.find("budget folder") != std::string_view::npos) ++gLogLines;
}

// A scratch folder with an environment of its own: XDG_RUNTIME_DIR and TMPDIR point into it, and
// the budget has three slots.
class WorkerSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zqv-slots-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(root_ / "tmp");
    fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory(root_ / "elsewhere");
    fs::permissions(root_ / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("ZQV_WORKER_SLOTS", "3", 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("TMPDIR");
    ::unsetenv("ZQV_WORKER_SLOTS");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path budget() const { return root_ / "run" / "zqv-speech"; }
  fs::path fallback() const { return root_ / "tmp" / ("zqv-" + std::to_string(::getuid())); }

  fs::path root_;
};

TEST_F(WorkerSlots, SlotsAreTakenUntilNoneIsFreeAndComeBackWhenGivenBack) {
  EXPECT_EQ(freeWorkerSlots(10), 3u);
  std::vector<WorkerSlot> held(3);
  for (WorkerSlot& slot : held) {
    EXPECT_TRUE(takeWorkerSlot(slot));
    EXPECT_TRUE(slot.held());
  }
  WorkerSlot more;
  EXPECT_FALSE(takeWorkerSlot(more));
  EXPECT_FALSE(more.held());
  EXPECT_EQ(freeWorkerSlots(10), 0u);
  // Moved, a slot stays held; destroyed, it is free again.
  WorkerSlot moved = std::move(held[1]);
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(held[1].held());
  EXPECT_EQ(freeWorkerSlots(10), 0u);
  moved = WorkerSlot();
  EXPECT_EQ(freeWorkerSlots(10), 1u);
  EXPECT_EQ(freeWorkerSlots(0), 0u);
  EXPECT_TRUE(takeWorkerSlot(more));
  EXPECT_TRUE(more.held());
  // The files are this user's alone, and stay for the next process.
  held.clear();
  more = WorkerSlot();
  for (int i = 0; i < 3; ++i) {
    const fs::path file = budget() / ("worker-slot-" + std::to_string(i));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(freeWorkerSlots(10), 3u);
}

// A count of 0 leaves the process out of the budget: it starts its workers without slots and
// makes no folder for them (as the test suite runs, so that tests side by side do not share).
TEST_F(WorkerSlots, ACountOfZeroTakesNoPart) {
  ::setenv("ZQV_WORKER_SLOTS", "0", 1);
  std::vector<WorkerSlot> slots(5);
  for (WorkerSlot& slot : slots) {
    EXPECT_TRUE(takeWorkerSlot(slot));
    EXPECT_FALSE(slot.held());
  }
  EXPECT_EQ(freeWorkerSlots(4), 4u);
  EXPECT_FALSE(fs::exists(budget()));
}

// The kernel drops the locks of a process however it ends: a holder killed gives its slots back,
// and no file is left to clean up.
TEST_F(WorkerSlots, AKilledHoldersSlotsComeBack) {
  const pid_t holder = startHolder(2);
  ASSERT_GT(holder, 0) << "the holder did not take its slots";
  EXPECT_EQ(freeWorkerSlots(10), 1u);
  WorkerSlot mine;
  EXPECT_TRUE(takeWorkerSlot(mine));
  WorkerSlot more;
  EXPECT_FALSE(takeWorkerSlot(more));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(freeWorkerSlots(10), 2u);
  EXPECT_TRUE(takeWorkerSlot(more));
}

// Something else in a slot file's place loses that slot, and only that one: it is not followed,
// written through, or waited on.
TEST_F(WorkerSlots, WhatStandsInASlotsPlaceIsPassedOver) {
  fs::create_directory(budget());
  fs::permissions(budget(), fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(root_ / "elsewhere" / "target").put('x');
  fs::create_symlink(root_ / "elsewhere" / "target", budget() / "worker-slot-0");
  ASSERT_EQ(::mkfifo((budget() / "worker-slot-1").c_str(), 0600), 0);
  WorkerSlot slot;
  EXPECT_TRUE(takeWorkerSlot(slot));
  EXPECT_TRUE(slot.held());
  WorkerSlot more;
  EXPECT_FALSE(takeWorkerSlot(more));
  EXPECT_EQ(fs::file_size(root_ / "elsewhere" / "target"), 1u);
  EXPECT_EQ(folderContents(root_ / "elsewhere"), std::vector<std::string>{"target"});
}

// A budget folder that cannot be trusted or used: each process then starts workers without
// slots (its pool keeps to its own size), says so once, and writes nothing anywhere.
TEST_F(WorkerSlots, AnUnusableFolderLeavesEachProcessToItsOwnPool) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& root, const fs::path& fallback);
  };
  const Case cases[] = {
      {"no folder can be had",
       [](const fs::path& root, const fs::path&) {
         ::unsetenv("XDG_RUNTIME_DIR");
         ::setenv("TMPDIR", (root / "missing").c_str(), 1);
       }},
      {"the per-user folder is a link",
       [](const fs::path& root, const fs::path& f) {
         ::unsetenv("XDG_RUNTIME_DIR");
         fs::create_directory_symlink(root / "elsewhere", f);
       }},
      {"the per-user folder is open to others",
       [](const fs::path&, const fs::path& f) {
         ::unsetenv("XDG_RUNTIME_DIR");
         fs::create_directory(f);
         fs::permissions(f, fs::perms::all, fs::perm_options::replace);
       }},
      {"the per-user folder is not writable",
       [](const fs::path&, const fs::path& f) {
         ::unsetenv("XDG_RUNTIME_DIR");
         fs::create_directory(f);
         fs::permissions(f, fs::perms::owner_read | fs::perms::owner_exec,
                         fs::perm_options::replace);
       }},
      {"the per-user folder is another user's",
       [](const fs::path&, const fs::path& f) {
         ::unsetenv("XDG_RUNTIME_DIR");
         fs::create_directory(f);
         fs::permissions(f, fs::perms::owner_all, fs::perm_options::replace);
         if (::getuid() != 0 || ::chown(f.c_str(), 65534, 65534) != 0) ::_exit(77);
       }},
      {"the budget folder in the runtime folder is a link",
       [](const fs::path& root, const fs::path& f) {
         fs::create_directory_symlink(root / "elsewhere", root / "run" / "zqv-speech");
         // The fallback is planted too, so that no folder can be had.
         fs::create_directory_symlink(root / "elsewhere", f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int result = inChild([&] {
      c.plant(root_, fallback());
      platform::hooks::setConsoleSink(countLine);
      std::vector<WorkerSlot> slots(5);
      for (WorkerSlot& slot : slots) {
        if (!takeWorkerSlot(slot)) return 1;  // a worker would wait
        if (slot.held()) return 2;
      }
      if (freeWorkerSlots(4) != 4) return 3;
      return gLogLines == 1 ? 0 : 10 + gLogLines;
    });
    if (result == 77) {
      std::cout << "(skipped: giving a folder to another user needs root)\n";
    } else {
      EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(folderContents(root_ / "elsewhere"), std::vector<std::string>{});
    std::error_code ec;
    fs::remove_all(fallback(), ec);
    fs::remove(root_ / "run" / "zqv-speech", ec);
  }
}

// Another user can neither open this user's budget nor hold its slots: pointed at this user's
// runtime folder, its process refuses it and takes slots of a budget of its own, and every slot
// here stays free.
TEST_F(WorkerSlots, AnotherUserCanNeitherTakeNorBlockASlot) {
  if (::getuid() != 0) GTEST_SKIP() << "acting as two users needs root";
  EXPECT_EQ(freeWorkerSlots(10), 3u);  // the budget's files exist
  const uid_t other = 60000 + uid_t(::getpid() % 5000);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  // It gets slots of its own, in a folder of its own.
  const pid_t holder = startHolder(3, other);
  ASSERT_GT(holder, 0) << "the other user's process did not take its slots";
  EXPECT_EQ(freeWorkerSlots(10), 3u);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// A pool tells those who make work for it (a render asks for that many pieces at once) the
// workers it has and those the budget has free slots for: with every slot held elsewhere, its
// first worker alone, and more once they are given back.
TEST_F(WorkerSlots, APoolCountsTheWorkersItHasAndTheFreeSlots) {
  const pid_t holder = startHolder(3);
  ASSERT_GT(holder, 0) << "the holder did not take its slots";
  ASSERT_TRUE(poolHello().ok());  // the first worker, without a slot
  EXPECT_EQ(poolLimit(), 1u);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The pool looks at the budget again a tenth of a second later at most.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(poolLimit(), std::min<std::size_t>(poolSize(), 1 + 3));
}

// ---- zqv-say processes sharing the budget

const std::string kSay = ZQV_BUILD_DIR "/bin/zqv-say";

// Starts zqv-say rendering `text` into `out`, its messages to /dev/null.
pid_t startRender(const fs::path& text, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::vector<std::string> args = {kSay,         "-v", "en-us",      "-o",
                                         out.string(), "-f", text.string()};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, kSay.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The engine workers under `parent`: spawned ones are its children, the others are forked from
// those, and each has voice servers and children of its own under it. A worker is told by its
// socket to the pool, its standard input, which those under it share. (Not every process under
// `parent` runs the worker program: the leak checker of a sanitized build stops the process's
// threads from a child of its own.)
std::size_t workersOf(pid_t parent) {
  std::set<std::string> sockets;
  std::vector<pid_t> under = test::childrenOf(parent);
  for (std::size_t i = 0; i < under.size(); ++i) {
    const std::string proc = "/proc/" + std::to_string(under[i]);
    for (pid_t child : test::childrenOf(under[i])) under.push_back(child);
    std::ifstream comm(proc + "/comm");
    std::string name;
    std::getline(comm, name);
    // The kernel keeps 15 bytes of the name.
    if (name != std::string("zqv-engine-worker").substr(0, 15)) continue;
    std::error_code ec;
    const std::string socket = fs::read_symlink(proc + "/fd/0", ec).string();
    if (!ec && socket.rfind("socket:", 0) == 0) sockets.insert(socket);
  }
  return sockets.size();
}

// Waits for the renders to end, counting the engine workers they hold at once: the most seen.
// `statuses` gets each one's exit status.
std::size_t mostWorkersUntilDone(const std::vector<pid_t>& renders, std::vector<int>& statuses) {
  statuses.assign(renders.size(), -1);
  std::vector<bool> done(renders.size(), false);
  std::size_t most = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (std::size_t left = renders.size(); left > 0;) {
    std::size_t workers = 0;
    for (std::size_t i = 0; i < renders.size(); ++i) {
      if (!done[i]) workers += workersOf(renders[i]);
    }
    most = std::max(most, workers);
    for (std::size_t i = 0; i < renders.size(); ++i) {
      int status = 0;
      if (!done[i] && ::waitpid(renders[i], &status, WNOHANG) == renders[i]) {
        done[i] = true;
        statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        --left;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      for (std::size_t i = 0; i < renders.size(); ++i) {
        if (!done[i]) ::kill(renders[i], SIGKILL), ::waitpid(renders[i], nullptr, 0);
      }
      ADD_FAILURE() << "the renders did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return most;
}

class SharedBudget : public WorkerSlots {
 protected:
  void SetUp() override {
    WorkerSlots::SetUp();
    if (::access(kSay.c_str(), X_OK) != 0) GTEST_SKIP() << "zqv-say is not built";
    std::ofstream text(root_ / "text.txt");
    for (int i = 0; i < 30; ++i) {
      text << "The committee met on the 14th of March to discuss the new railway line, which\n"
              "will connect three towns. Several members asked whether the route was really\n"
              "the best choice! The engineers replied that every other route would be longer.\n";
    }
  }
  fs::path out(std::size_t i) const { return root_ / ("render-" + std::to_string(i) + ".wav"); }
};

// Six renders at once on a budget of two slots: each has its first worker, and all of them
// together never more than those and the two slots (without the budget, each would start as
// many workers as the machine has cores). Every file is the same as a render alone.
TEST_F(SharedBudget, RendersAtOnceKeepToTheBudget) {
  ::setenv("ZQV_WORKER_SLOTS", "2", 1);
  constexpr std::size_t kRenders = 6;
  std::vector<pid_t> renders;
  for (std::size_t i = 0; i < kRenders; ++i) {
    renders.push_back(startRender(root_ / "text.txt", out(i)));
    ASSERT_GT(renders.back(), 0);
  }
  std::vector<int> statuses;
  const std::size_t most = mostWorkersUntilDone(renders, statuses);
  EXPECT_LE(most, kRenders + 2);
  EXPECT_GE(most, 1u);
  std::ifstream first(out(0), std::ios::binary);
  const std::string reference((std::istreambuf_iterator<char>(first)),
                              std::istreambuf_iterator<char>());
  EXPECT_GT(reference.size(), 44u + 2 * 22050 * 60);
  for (std::size_t i = 0; i < kRenders; ++i) {
    EXPECT_EQ(statuses[i], 0) << i;
    std::ifstream in(out(i), std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) ==
                reference)
        << "render " << i << " differs";
  }
  EXPECT_EQ(freeWorkerSlots(10), 2u);  // all given back
}

// With every slot held elsewhere, a render does not wait: it runs on a first worker of its own,
// and on that one alone.
TEST_F(SharedBudget, ARenderWithEverySlotHeldElsewhereRunsOnItsOwnFirstWorker) {
  const pid_t holder = startHolder(3);
  ASSERT_GT(holder, 0) << "the holder did not take its slots";
  std::vector<int> statuses;
  const std::size_t most =
      mostWorkersUntilDone({startRender(root_ / "text.txt", out(0))}, statuses);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(most, 1u);
  EXPECT_GT(fs::file_size(out(0)), 44u + 2 * 22050 * 60);
}

}  // namespace
}  // namespace zqv::engine::worker

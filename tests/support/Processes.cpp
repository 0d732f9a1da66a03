/*
 * Looks processes up in Linux's /proc and starts child programs with fork and a pipe. Both queries
 * go through readStat, so an unreadable entry and a zombie alike count as not running. The starter
 * takes the pipe itself as the signal: one byte read means the child is under way, end of file
 * means it ended first.
 */
#include "tests/support/Processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace zqv::test {
namespace {

// The state letter and parent of a process from /proc/PID/stat: "pid (comm) state ppid ...",
// where the name may hold spaces and parentheses, so the last ")" ends it.
bool readStat(const std::string& pid, char* state, long* parent) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // For "42 (a) b) S 7 ..." the text after the last ")" is " S 7 ...", which gives state 'S' and
  // parent 7.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos &&
         std::sscanf(line.c_str() + close + 1, " %c %ld", state, parent) == 2;
}

}  // namespace

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // A process may end between the listing and this read; readStat then fails and the entry is
    // skipped.
    if (readStat(name, &state, &ppid) && ppid == parent && state != 'Z') {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

bool running(pid_t pid) {
  char state = 0;
  long ppid = 0;
  return readStat(std::to_string(pid), &state, &ppid) && state != 'Z';
}

pid_t startChildWhenReady(const std::string& program, const std::vector<std::string>& arguments) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(ready[1], 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent's own write end is closed by now; while it stayed open, this read could not reach
  // end of file.
  const bool started = child > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!started && child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return started ? child : -1;
}

}  // namespace zqv::test

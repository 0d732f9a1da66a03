// Runs a program in a child process with the given arguments, environment additions and
// standard input, and collects its standard output, standard error and exit status.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zqvtest {

struct ChildResult {
  int exitCode = -1;  // the exit status, or 128 + signal number when a signal ended the child
  std::string out;
  std::string err;
};

struct ChildOptions {
  std::map<std::string, std::string> environment;  // set in the child, on top of ours
  std::string input;                               // written to standard input, then closed
  bool closeInput = true;
  // Called whenever standard output grows; answering true sends interruptSignal to the child
  // once.
  std::function<bool(const std::string& out)> interruptWhen;
  int interruptSignal = 2;            // SIGINT
  int interruptTimes = 1;             // sent this many times at once, as timeout(1) may
  // The child starts with interruptSignal pending, blocked until the program unblocks it.
  bool interruptAtStart = false;
  // Run in the child just before it runs the program (to take another user's id, or set a
  // limit); only calls that are safe after fork.
  std::function<void()> beforeExec;
  std::chrono::seconds timeout{120};  // the child is killed after this
};

ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options = {});

}  // namespace zqvtest

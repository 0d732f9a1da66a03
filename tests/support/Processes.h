// Helpers that tests of several folders share: the processes a process started, whether one is
// still running, and starting a child program that says when it is ready.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zqv::test {

// The processes whose parent is `parent` and that have not ended (zombies left out).
std::vector<pid_t> childrenOf(pid_t parent);

// True while the process exists and has not ended (a zombie has ended).
bool running(pid_t pid);

// Starts `program` with `arguments`, its standard output a pipe, and waits until it writes its
// first byte there (the programs the tests start write one once they are under way). The child's
// pid, or -1 (the child killed and reaped) when it ended before saying so.
pid_t startChildWhenReady(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace zqv::test

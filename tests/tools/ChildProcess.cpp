/*
 * Forks and execs a program with its three standard streams on pipes, then serves all of them from
 * one poll loop, so neither side stalls on a full pipe. The loop runs until both output pipes
 * reach end of file or the deadline passes, and only then is the child reaped. Interrupts are sent
 * from inside the loop, as output arrives.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace zqvtest {

ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec drops the original pipe ends at execv, while the dup2 copies stay open.
  // Otherwise the child would hold the write end of its own input and never see it end.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // Both the blocked mask and the pending signal survive execv.
    if (options.interruptAtStart) {
      sigset_t interrupt;
      sigemptyset(&interrupt);
      sigaddset(&interrupt, options.interruptSignal);
      sigprocmask(SIG_BLOCK, &interrupt, nullptr);
      raise(options.interruptSignal);
    }
    if (options.beforeExec) options.beforeExec();
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited
    // from the parent.
    _exit(127);
  }
  // While the parent held these write ends, reading the output would never reach end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // A child that stops reading then makes write fail with EPIPE instead of killing this process;
  // the setting stays after the call.
  signal(SIGPIPE, SIG_IGN);

  ChildResult result;
  std::size_t written = 0;
  int inFd = inPipe[1];
  if (options.input.empty() && options.closeInput) {
    close(inFd);
    inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  bool interrupted = false;
  int outFd = outPipe[0], errFd = errPipe[0];
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0 && written < options.input.size()) fds[n++] = {inFd, POLLOUT, 0};
    // Waking every 100 ms lets the deadline be checked even when the child is silent.
    const int ready = poll(fds, n, 100);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      if (fds[k].fd == inFd) {
        const ssize_t w =
            write(inFd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A lasting error such as EPIPE counts the input as fully written, so it is no longer
        // polled.
        if (w < 0 && errno != EAGAIN) written = options.input.size();
        if (written == options.input.size() && options.closeInput) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buffer[65536];
      const ssize_t r = read(fds[k].fd, buffer, sizeof buffer);
      if (r <= 0) {
        close(fds[k].fd);
        (fds[k].fd == outFd ? outFd : errFd) = -1;
        continue;
      }
      if (fds[k].fd == outFd) {
        result.out.append(buffer, static_cast<std::size_t>(r));
        if (!interrupted && options.interruptWhen && options.interruptWhen(result.out)) {
          for (int i = 0; i < options.interruptTimes; ++i) kill(pid, options.interruptSignal);
          interrupted = true;
        }
      } else {
        result.err.append(buffer, static_cast<std::size_t>(r));
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed at the deadline by SIGKILL (9) gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace zqvtest

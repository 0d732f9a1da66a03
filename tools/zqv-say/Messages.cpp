/*
 * Writes text to standard output and complaints to standard error, and pairs failures with exit
 * statuses.
 */
#include "Messages.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zqv/speech_engine.h"

namespace zqvsay {

bool standardOutputBroken() {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  // The timeout of 0 makes this a check that does not wait; POLLERR on a pipe's writing end means
  // that its reading end is closed.
  return poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

int writeStandardOutput(const std::string& text) {
  // fwrite may only fill the buffer, so the flush is what brings a failed write to light.
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) {
    return kDone;
  }
  const int cause = errno;
  if (cause == EPIPE) return kBrokenPipe;
  std::fprintf(stderr, "zqv-say: cannot write standard output: %s\n", std::strerror(cause));
  return kFailed;
}

void complain(const std::string& message) {
  std::fprintf(stderr, "zqv-say: %s\n", message.c_str());
}

int speechNotAvailable() {
  const std::string problem = zqv::speech::speechEngineProblem();
  complain("the speech synthesizer is not available" + (problem.empty() ? "" : ": " + problem));
  return kFailed;
}

int usageError(const std::string& message) {
  complain(message);
  std::fputs("Try 'zqv-say --help' for more information.\n", stderr);
  return kBadInput;
}

}  // namespace zqvsay

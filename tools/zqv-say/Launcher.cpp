// zqv-say as it is started: a small program that needs only the C library. It starts the speech
// engine's first worker, then runs the program proper, libexec/zqv/zqv-say-program (main.cpp), in its
// place, which takes the worker over (kWorkerVariable).
//
// A short text waits for the program proper to be loaded (some forty libraries) and for the
// worker to start, set espeak-ng up and list its voices (reading every voice file); when the
// program starts the worker itself, one after the other. Started here, before anything is
// loaded, the worker does all that while the program proper is loaded.
//
// Both programs are found relative to this one: bin/ and libexec/ are beside each other in the
// build tree as where they are installed. The speech engine takes the worker only if it is the
// worker program that the platform would start from its own library, and ends it otherwise.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "LauncherVariable.h"
#include "zqv/engine_worker/start.h"

namespace {

// Options after which zqv-say writes a text and ends, with no speech: no worker for them.
bool asksForNoSpeech(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--") == 0) return false;
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0 || strcmp(a, "--version") == 0) {
      return true;
    }
  }
  return false;
}

// A standard stream the caller closed would have its number taken by the worker's socket, which
// the program proper would then take for the stream: with one closed, the program starts the
// worker itself, after it has held the closed streams (see holdClosedStandardStreams there).
bool standardStreamClosed() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stops;
  zqvsay::stopSignals(&stops);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  // This program's file: from /proc, else (without /proc) the name it was started by.
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    length = started != nullptr && realpath(started, self) != nullptr ? ssize_t(strlen(self)) : -1;
  }
  char* slash = length > 0 ? static_cast<char*>(memrchr(self, '/', size_t(length))) : nullptr;
  if (slash == nullptr) {
    fprintf(stderr, "zqv-say: cannot find its own program file: %s\n", strerror(errno));
    return 2;
  }
  *slash = 0;
  char program[PATH_MAX];
  char worker[PATH_MAX];
  if (snprintf(program, sizeof program, "%s/../libexec/zqv/zqv-say-program", self) >= int(sizeof program) ||
      snprintf(worker, sizeof worker, "%s/../libexec/zqv/zqv-engine-worker", self) >=
          int(sizeof worker)) {
    fprintf(stderr, "zqv-say: the path of its program files is too long\n");
    return 2;
  }

  if (!asksForNoSpeech(argc, argv) && !standardStreamClosed() && access(worker, X_OK) == 0) {
    zqv::engine::worker::StartedWorker started;
    // The program proper keeps the sockets; a worker that cannot start here is started (and its
    // failure reported) by the speech engine as usual.
    if (zqv::engine::worker::startWorkerProcess(worker, true, &started) == 0) {
      char value[64];
      snprintf(value, sizeof value, "%d,%d,%d,%d", int(started.pid), started.socket, started.data,
               started.fork);
      if (fcntl(started.socket, F_SETFD, 0) != 0 || fcntl(started.data, F_SETFD, 0) != 0 ||
          fcntl(started.fork, F_SETFD, 0) != 0 || setenv(zqvsay::kWorkerVariable, value, 1) != 0) {
        close(started.socket);
        close(started.data);
        close(started.fork);
      }
    }
  }

  execv(program, argv);
  fprintf(stderr, "zqv-say: cannot run %s: %s\n", program, strerror(errno));
  return 2;
}

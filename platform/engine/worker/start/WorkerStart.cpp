#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/worker/Protocol.h"
#include "zqv/engine_worker_start.h"

extern char** environ;

namespace zqv::engine::worker {

int startWorkerProcess(const char* program, bool listVoicesAhead, StartedWorker* started,
                       const char* argument) {
  // The first socket and the data socket (Protocol.h); the caller's end of the data socket does
  // not block, so that what is there can be read up without waiting.
  int sv[2];
  int data[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errno;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, data) != 0) {
    const int failed = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return failed;
  }
  ::fcntl(data[0], F_SETFL, ::fcntl(data[0], F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
  posix_spawn_file_actions_adddup2(&actions, data[1], kDataFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kDataFd + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  const int defaulted[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD};
  for (int s : defaulted) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The program's own name first, so that each engine's workers are told apart in a process list.
  const char* slash = std::strrchr(program, '/');
  char* argv[4] = {const_cast<char*>(slash != nullptr ? slash + 1 : program), nullptr, nullptr,
                   nullptr};
  int argc = 1;
  if (listVoicesAhead) argv[argc++] = const_cast<char*>(kListVoicesAheadArgument);
  if (argument != nullptr) argv[argc++] = const_cast<char*>(argument);
  // The worker binds every symbol of its libraries as it starts (LD_BIND_NOW), once: bound
  // lazily, each child forked for a request would look up again each function of espeak-ng's
  // and the C library's that the worker had not called, writing the pages of their jump slots
  // (a tenth of a child's page faults, and its lookups).
  std::size_t count = 0;
  while (environ[count] != nullptr) ++count;
  char** environment = static_cast<char**>(std::malloc((count + 2) * sizeof(char*)));
  if (environment == nullptr) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(sv[0]);
    ::close(sv[1]);
    ::close(data[0]);
    ::close(data[1]);
    return ENOMEM;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::strncmp(environ[i], "LD_BIND_NOW=", 12) != 0) environment[kept++] = environ[i];
  }
  environment[kept++] = const_cast<char*>("LD_BIND_NOW=1");
  environment[kept] = nullptr;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program, &actions, &attributes, argv, environment);
  std::free(environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(sv[1]);
  ::close(data[1]);
  if (spawned != 0) {
    ::close(sv[0]);
    ::close(data[0]);
    return spawned;
  }
  started->pid = pid;
  started->socket = sv[0];
  started->data = data[0];
  return 0;
}

void endWorkerProcess(const StartedWorker& started) {
  ::close(started.socket);
  ::close(started.data);
  ::kill(started.pid, SIGKILL);
  while (::waitpid(started.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace zqv::engine::worker

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "engine/worker/Protocol.h"
#include "zqv/engine_worker_start.h"

extern char** environ;

namespace zqv::engine::worker {
namespace {

void closeBoth(const int pair[2]) {
  ::close(pair[0]);
  ::close(pair[1]);
}

// The first socket and the data socket (Protocol.h) of a new worker: [0] the caller's ends,
// [1] the worker's. The caller's end of the data socket does not block, so that what is there
// can be read up without waiting. 0 or the error number.
int makeSockets(int first[2], int data[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first) != 0) return errno;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, data) != 0) {
    const int failed = errno;
    closeBoth(first);
    return failed;
  }
  ::fcntl(data[0], F_SETFL, ::fcntl(data[0], F_GETFL) | O_NONBLOCK);
  return 0;
}

}  // namespace

int startWorkerProcess(const char* program, bool listVoicesAhead, StartedWorker* started,
                       const char* argument) {
  int sv[2];
  int data[2];
  int fork[2];
  if (const int failed = makeSockets(sv, data)) return failed;
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fork) != 0) {
    const int failed = errno;
    closeBoth(sv);
    closeBoth(data);
    return failed;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
  posix_spawn_file_actions_adddup2(&actions, data[1], kDataFd);
  posix_spawn_file_actions_adddup2(&actions, fork[1], kForkFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kForkFd + 1);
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
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(sv[1]);
  ::close(data[1]);
  ::close(fork[1]);
  if (spawned != 0) {
    ::close(sv[0]);
    ::close(data[0]);
    ::close(fork[0]);
    return spawned;
  }
  *started = StartedWorker{pid, sv[0], data[0], fork[0], -1};
  return 0;
}

int forkWorkerProcess(int fork, int timeoutMs, StartedWorker* started) {
  int sv[2];
  int data[2];
  if (const int failed = makeSockets(sv, data)) return failed;
  // The worker's ends go to the worker that forks; this process keeps its own.
  char request = 'F';
  iovec part{&request, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(2 * sizeof(int));
  const int theirs[2] = {sv[1], data[1]};
  std::memcpy(CMSG_DATA(rights), theirs, sizeof theirs);
  const bool sent = ::sendmsg(fork, &message, MSG_NOSIGNAL) == 1;
  ::close(sv[1]);
  ::close(data[1]);
  std::int32_t answer = 0;
  int pidfd = -1;
  if (sent) {
    pollfd ready{fork, POLLIN, 0};
    int polled;
    while ((polled = ::poll(&ready, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (polled == 1) {
      iovec in{&answer, sizeof answer};
      alignas(cmsghdr) char got[CMSG_SPACE(sizeof(int))] = {};
      msghdr reply{};
      reply.msg_iov = &in;
      reply.msg_iovlen = 1;
      reply.msg_control = got;
      reply.msg_controllen = sizeof got;
      if (::recvmsg(fork, &reply, MSG_CMSG_CLOEXEC) != sizeof answer) answer = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&reply); c != nullptr; c = CMSG_NXTHDR(&reply, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
        }
      }
    }
  }
  if (answer <= 0 || pidfd < 0) {
    ::close(sv[0]);
    ::close(data[0]);
    if (pidfd >= 0) ::close(pidfd);
    return answer < 0 ? int(-answer) : ENOTCONN;
  }
  *started = StartedWorker{pid_t(answer), sv[0], data[0], -1, pidfd};
  return 0;
}

void endWorkerProcess(const StartedWorker& started) {
  ::close(started.socket);
  ::close(started.data);
  if (started.fork >= 0) ::close(started.fork);
  if (started.pidfd >= 0) {
    // Not this process's child: killed and awaited through its pidfd, which names that process
    // and no other, whoever reaps it.
    ::syscall(SYS_pidfd_send_signal, started.pidfd, SIGKILL, nullptr, 0);
    pollfd ended{started.pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(started.pidfd);
    return;
  }
  ::kill(started.pid, SIGKILL);
  while (::waitpid(started.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace zqv::engine::worker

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
#include <cstdlib>
#include <cstring>

#include "engine/worker/Protocol.h"
#include "engine/worker/start/Descriptors.h"
#include "zqv/engine_worker/start.h"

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

bool sendWithDescriptors(int socket, const void* bytes, std::size_t size, const int* fds,
                         int count) {
  iovec part{const_cast<void*>(bytes), size};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (count > 0 && count <= 4) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(std::size_t(count) * sizeof(int));
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(std::size_t(count) * sizeof(int));
    std::memcpy(CMSG_DATA(rights), fds, std::size_t(count) * sizeof(int));
  }
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == ssize_t(size);
}

ssize_t receiveWithDescriptors(int socket, void* bytes, std::size_t size, int* fds, int most) {
  for (int i = 0; i < most; ++i) fds[i] = -1;
  iovec part{bytes, size};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  int got = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (got < most) {
        fds[got++] = fd;
      } else {
        ::close(fd);  // more than asked for
      }
    }
  }
  return n;
}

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
  const char request = 'F';
  const int theirs[2] = {sv[1], data[1]};
  const bool sent = sendWithDescriptors(fork, &request, 1, theirs, 2);
  ::close(sv[1]);
  ::close(data[1]);
  std::int32_t answer = 0;
  int pidfd = -1;
  if (sent) {
    pollfd ready{fork, POLLIN, 0};
    int polled;
    while ((polled = ::poll(&ready, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (polled == 1 &&
        receiveWithDescriptors(fork, &answer, sizeof answer, &pidfd, 1) != ssize_t(sizeof answer)) {
      answer = 0;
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

// Starting an engine worker process (zqv-engine-worker), the one way the platform starts them.
//
// It needs nothing but the C library, so that a program can start the speech engine's first
// worker before it has loaded the platform's library: zqv-say's launcher does, and hands the
// worker to the speech engine with zqv::speech::startSpeechEngine(worker) (zqv/speech_engine.h).
// The worker's standard input and output are one end of a socket pair, its data socket (where
// the audio comes) another, its fork socket a third; the other ends are the caller's. The worker
// inherits no other descriptor and has the signal mask and dispositions of a program started
// afresh. More workers are forked from a started one through its fork socket: they start with
// the engine already set up and the voices listed.
#pragma once

#include <sys/types.h>

namespace zqv::engine::worker {

struct StartedWorker {
  pid_t pid = -1;
  int socket = -1;  // the caller's end of the first socket, close-on-exec
  int data = -1;    // the caller's end of the data socket, close-on-exec and not blocking
  int fork = -1;    // the caller's end of the fork socket, close-on-exec; -1 for a forked worker
  int pidfd = -1;   // a forked worker's pidfd (it is not the caller's child); -1 otherwise
};

// Starts `program`; with `listVoicesAhead` the worker lists the voices as soon as it has started
// (for the first worker, the one asked for the voice list right after its hello); `argument`,
// when not null, is given to the worker after that. 0, or the error number of what failed.
int startWorkerProcess(const char* program, bool listVoicesAhead, StartedWorker* started,
                       const char* argument = nullptr);

// Forks a new worker from a started one, through the fork socket `fork` (StartedWorker::fork),
// waiting at most `timeoutMs` for its answer. 0, ENOTCONN when that worker is gone or did not
// answer in time (the socket is of no more use), or the error number of its fork.
int forkWorkerProcess(int fork, int timeoutMs, StartedWorker* started);

// Ends a worker that startWorkerProcess or forkWorkerProcess started: closes the caller's ends
// of its sockets, kills it and waits until it has ended.
void endWorkerProcess(const StartedWorker& started);

}  // namespace zqv::engine::worker

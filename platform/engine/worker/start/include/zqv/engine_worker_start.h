// Starting an engine worker process (zqv-engine-worker), the one way the platform starts them.
//
// It needs nothing but the C library, so that a program can start the speech engine's first
// worker before it has loaded the platform's library: zqv-say's launcher does, and hands the
// worker to the speech engine with zqv::speech::startSpeechEngine(worker) (zqv/speech_engine.h).
// The worker's standard input and output are one end of a socket pair, its data socket (where
// the audio comes) another; the other ends are the caller's. The worker inherits no other
// descriptor and has the signal mask and dispositions of a program started afresh.
#pragma once

#include <sys/types.h>

namespace zqv::engine::worker {

struct StartedWorker {
  pid_t pid = -1;
  int socket = -1;  // the caller's end of the first socket, close-on-exec
  int data = -1;    // the caller's end of the data socket, close-on-exec and not blocking
};

// Starts `program`; with `listVoicesAhead` the worker lists the voices as soon as it has started
// (for the first worker, the one asked for the voice list right after its hello); `argument`,
// when not null, is given to the worker after that. 0, or the error number of what failed.
int startWorkerProcess(const char* program, bool listVoicesAhead, StartedWorker* started,
                       const char* argument = nullptr);

// Ends a worker that startWorkerProcess started: closes the caller's ends of its sockets, kills
// it and waits for it.
void endWorkerProcess(const StartedWorker& started);

}  // namespace zqv::engine::worker

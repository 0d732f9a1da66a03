// Descriptors passed over a local socket (SCM_RIGHTS), as a worker's fork socket carries them:
// the platform's side (WorkerStart.cpp) and the worker's (WorkerServer.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zqv::engine::worker {

// Sends `size` bytes with `count` descriptors. True when all of it was sent.
bool sendWithDescriptors(int socket, const void* bytes, std::size_t size, const int* fds,
                         int count);

// Receives one message of up to `size` bytes and up to `most` descriptors, close-on-exec, into
// `fds` (-1 for each not received). The byte count, 0 at the end, or -1 with errno.
ssize_t receiveWithDescriptors(int socket, void* bytes, std::size_t size, int* fds, int most);

}  // namespace zqv::engine::worker

// Whether any process of this user that uses the platform is speaking aloud.
//
// A process that speaks aloud holds an exclusive flock on its own lock file
// "speaking-<pid>" in the folder "zqv-speech" for as long as at least one of its synthesizers
// speaks aloud. The folder lies under $XDG_RUNTIME_DIR when that is a folder of this user's with
// mode 0700, else under "zqv-<uid>" in $TMPDIR (or /tmp); every step of the way must be a real
// folder (no symbolic link) of this user with mode 0700, or the folder is not used, and then
// only this process's own speech is seen. A probe tries a non-blocking lock on each file of the
// folder: a lock that cannot be taken means that its process speaks. The kernel drops the locks
// of a process that ends, so a crashed process never leaves a stale answer; probes remove the
// files of processes that are gone, and a process removes its own when it stops speaking.
#pragma once

#include "zqv/export.h"

namespace zqv::engine {

// Counts the speakers of this process: the lock is held from the first begin to the last end.
ZQV_PLATFORM_API void beginSpeakingAloud();
ZQV_PLATFORM_API void endSpeakingAloud();
ZQV_PLATFORM_API bool anyProcessSpeaking();

}  // namespace zqv::engine

// Speech aloud and the sound server, for host programs that tell their users why nothing can be
// heard (zqv-say). The synthesizer itself plays on the sound server when one answers, and
// otherwise on the announced real-time null sink; a program that speaks aloud for a person can
// ask first.
#pragma once

#include <string>

#include "zqv/export.h"

namespace zqv::audio {

// Empty when the sound server answers within `timeoutMs` milliseconds; otherwise why it did
// not. No server is ever started on the caller's behalf. A connection that answered is kept for
// the speech that follows.
ZQV_PLATFORM_API std::string soundServerProblem(int timeoutMs = 500);

}  // namespace zqv::audio

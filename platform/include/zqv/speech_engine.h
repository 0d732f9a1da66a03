// Starting the speech engine ahead of the first synthesizer, for host programs that know they
// will speak (zqv-say).
#pragma once

#include "zqv/export.h"

namespace zqv::speech {

// Starts the speech engine's first worker process in the background and returns at once: the
// first synthesizer otherwise waits for the worker to start, set espeak-ng up and list its
// voices. Called first thing, that overlaps the program's own start. Does nothing once a worker
// was started (by this or by speech); a worker that cannot start is reported as it is without.
ZQV_PLATFORM_API void startSpeechEngine();

}  // namespace zqv::speech

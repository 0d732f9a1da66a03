// Starting the speech engine ahead of the first synthesizer, for host programs that know they
// will speak (zqv-say).
#pragma once

#include <string>

#include "zqv/engine_worker_start.h"
#include "zqv/export.h"

namespace zqv::speech {

// Starts the speech engine's first worker process in the background and returns at once: the
// first synthesizer otherwise waits for the worker to start, set espeak-ng up and list its
// voices. Called first thing, that overlaps the program's own start. Does nothing once a worker
// was started (by this or by speech); a worker that cannot start is reported as it is without.
ZQV_PLATFORM_API void startSpeechEngine();

// The same with a worker that this process started itself, before it loaded the platform, with
// zqv::engine::worker::startWorkerProcess(program, true, &worker) (zqv/engine_worker_start.h):
// the speech engine takes it as its first worker, if it runs the worker program the platform
// starts and no worker was started yet. Otherwise, and when espeak-ng is not the engine that
// speech uses first, the worker is ended.
ZQV_PLATFORM_API void startSpeechEngine(const engine::worker::StartedWorker& worker);

// Why speech is not available (the engine cannot start, or its voices cannot be had), for a
// program to say so; empty when speech is available. Waits for the engine's start, as the
// first synthesizer does.
ZQV_PLATFORM_API std::string speechEngineProblem();

// The engine that speaks the voice `voice` names (any name a voice is given), as its users know
// it: "espeak-ng" or "flite"; empty when no voice has that name.
ZQV_PLATFORM_API std::string speechVoiceEngine(const std::string& voice);

}  // namespace zqv::speech

// Starting the speech engine ahead of the first synthesizer, for host programs that know they
// will speak (zqv-say).
#pragma once

#include <string>

#include "zqv/export.h"

namespace zqv::speech {

// Starts the speech engine's first worker process in the background and returns at once: the
// first synthesizer otherwise waits for the worker to start, set espeak-ng up and list its
// voices. Called first thing, that overlaps the program's own start. Does nothing once a worker
// was started (by this or by speech); a worker that cannot start is reported as it is without.
// (zqv-say's launcher starts that worker itself, before it loads the platform, and hands it over
// with the overload of zqv/speech_engine_worker.h, which is not installed.)
ZQV_PLATFORM_API void startSpeechEngine();

// Why speech is not available (the engine cannot start, or its voices cannot be had), for a
// program to say so; empty when speech is available. Waits for the engine's start, as the
// first synthesizer does.
ZQV_PLATFORM_API std::string speechEngineProblem();

// The engine that speaks the voice `voice` names (any name a voice is given), as its users know
// it: "espeak-ng" or "flite"; empty when no voice has that name.
ZQV_PLATFORM_API std::string speechVoiceEngine(const std::string& voice);

}  // namespace zqv::speech

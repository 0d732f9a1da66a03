// Handing the speech engine a worker process that the program started itself, before it loaded
// the platform (zqv-say's launcher does). Not installed: such a worker is started with the engine
// worker start library (zqv/engine_worker/start.h, the complete StartedWorker), which only the
// platform and zqv-say link. Host programs start the engine with
// zqv::speech::startSpeechEngine() (zqv/speech_engine.h).
#pragma once

#include "zqv/export.h"

namespace zqv::engine::worker {
struct StartedWorker;
}  // namespace zqv::engine::worker

namespace zqv::speech {

// Starts the speech engine with `worker`, started with
// zqv::engine::worker::startWorkerProcess(program, true, &worker): the speech engine takes it as
// its first worker, if it runs the worker program the platform starts and no worker was started
// yet. Otherwise, and when espeak-ng is not the engine that speech uses first, the worker is
// ended.
ZQV_PLATFORM_API void startSpeechEngine(const engine::worker::StartedWorker& worker);

}  // namespace zqv::speech

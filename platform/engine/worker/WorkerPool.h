// The engine pool: espeak-ng runs in worker processes (zqv-engine-worker, see Protocol.h), as
// many as the pieces waiting for one need, shared by every synthesizer of the process.
//
// A worker is started when a request finds none free and the pool may grow, and kept for the
// next request; those beyond the first end once idle for a few seconds (ZQV_ENGINE_IDLE_SECONDS,
// 5 unless set). The first is started with posix_spawn, from the program found beside the
// platform's own library (in ../libexec/zqv/ from the folder of libzqvplatform.so), never
// through PATH; the next ones are forked from it, with the engine set up and the voices listed.
// The pools of every worker program hold, together, at most the setting ZQV_ENGINE_WORKERS (1
// to 64), else the number of cores the process may run on, at most 16, or fewer where the limits
// of the process and its user leave room for fewer; each pool may always have one.
// Beyond its first worker, a pool starts one only with a slot of the user's budget, shared by
// all the user's processes (WorkerSlots.h).
//
// A worker that dies, breaks the protocol or gives no sign of life for kWorkerDeadline is ended
// and replaced; a request whose engine crashed (the worker survives that: each request runs in
// a child of its own) is tried once more, the second time on a fresh worker. The output of a
// piece does not depend on the worker or on what it did before, so a retry goes on where the
// first attempt stopped: what was already delivered is not delivered twice.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/Engine.h"
#include "internal/Status.h"
#include "zqv/engine_worker/start.h"
#include "zqv/export.h"

namespace zqv::engine::worker {

inline constexpr auto kWorkerDeadline = std::chrono::seconds(20);

// The worker programs, one for each engine: each has a pool of its own, made and started when the
// engine is first used.
inline constexpr const char* kEspeakWorker = "zqv-engine-worker";
inline constexpr const char* kFliteWorker = "zqv-flite-worker";

// Where a worker program is: beside the platform's library. Empty when it is not there.
ZQV_PLATFORM_API std::string workerProgramPath(std::string_view program = kEspeakWorker);

// The pool's size, from ZQV_ENGINE_WORKERS or the number of cores the process may run on.
ZQV_PLATFORM_API std::size_t poolSize();

// The workers the pools may have now, together: poolSize(), or fewer where the limits of the
// process or its user (processes, descriptors, memory) leave room for fewer, and for a while
// after they kept one from starting or from serving, or those they hold and those the user's
// budget has free slots for. Those who make work for a pool keep to it,
// and keep no more threads than it needs.
ZQV_PLATFORM_API std::size_t poolLimit(std::string_view program = kEspeakWorker);

// Starts a worker if there is none yet: the engine's sample rate, or why it cannot work.
ZQV_PLATFORM_API StatusOr<int> poolHello(std::string_view program = kEspeakWorker);

// The argument that the workers of `program` started from now on are given.
ZQV_PLATFORM_API void setPoolArgument(std::string_view program, std::string argument);

// Starts espeak-ng's first worker in the background, if no worker was started yet; returns at
// once.
// Whoever asks for a worker meanwhile waits for that one.
ZQV_PLATFORM_API void poolStartFirstWorker();
// The same with a worker that this process started itself (startWorkerProcess): it is the first
// worker if the program it runs is the one workerProgramPath() names and no worker was started
// yet; otherwise it is ended (and, as above, one is started if none was).
ZQV_PLATFORM_API void poolStartFirstWorker(const StartedWorker& started);

// The process ids of the pool's workers now, idle or busy.
ZQV_PLATFORM_API std::vector<pid_t> poolWorkers(std::string_view program = kEspeakWorker);

ZQV_PLATFORM_API StatusOr<std::vector<EngineVoice>> poolListVoices(
    std::string_view program = kEspeakWorker);

// The phonemes of `input` (as for poolSynthesize) spoken with `voice`, in `notation`; empty
// when the worker failed.
ZQV_PLATFORM_API std::string poolPhonemes(const VoiceChoice& voice, std::string_view input,
                                          bool ssml, bool phonemes,
                                          PhonemeNotation notation = PhonemeNotation::kEngine,
                                          std::string_view program = kEspeakWorker);

// Synthesises one piece on a worker of the pool, waiting for one to be free. The output reaches
// `out` as the worker gives it, on the calling thread; `out` answering false cancels the rest.
// Fails when the engine refused the piece or failed on it twice.
ZQV_PLATFORM_API Status poolSynthesize(const VoiceChoice& voice, const SynthParams& params,
                                       std::string_view input, bool ssml, bool phonemes,
                                       SynthOutput& out, std::string_view program = kEspeakWorker);

}  // namespace zqv::engine::worker

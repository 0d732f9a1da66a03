// The engine pool: espeak-ng runs in worker processes (zqv-engine-worker, see Protocol.h), at
// most a fixed number at once, shared by every synthesizer of the process.
//
// A worker is started with posix_spawn when a request finds none free and the pool is not full,
// and kept for the next request. It is found beside the platform's own library (in
// ../libexec/zqv/ from the folder of libzqvplatform.so), never through PATH. The pool's size is
// the setting ZQV_ENGINE_WORKERS (1 to 64), else the number of cores the process may run on, at
// most 16.
//
// A worker that dies, breaks the protocol or gives no sign of life for kWorkerDeadline is ended
// and replaced; a request whose engine crashed (the worker survives that: each request runs in
// a child of its own) is tried once more, the second time on a fresh worker. The output of a
// piece does not depend on the worker or on what it did before, so a retry goes on where the
// first attempt stopped: what was already delivered is not delivered twice.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/Engine.h"
#include "internal/Status.h"
#include "zqv/engine_worker_start.h"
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

// The workers the pool may have now: poolSize(), or fewer for a while after the limits of the
// process or its user (processes, descriptors, memory) kept one from starting or from serving.
// Those who make work for the pool keep to it, and keep no more threads than it needs.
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

// A fault for tests: asked with the engine input of every attempt to synthesise a piece,
// answering true kills the worker as soon as its first chunk has arrived. Null ends it.
using PieceFault = std::function<bool(std::string_view input)>;
ZQV_PLATFORM_API void setPieceFault(PieceFault fault);
// The same, but the request's child dies instead, halfway through writing a chunk; the worker
// lives on.
ZQV_PLATFORM_API void setPieceChildFault(PieceFault fault);
// The same, but the worker stops answering instead: nothing more of its answer is read until
// releasePieceStalls(), or until the deadline passes, when the worker is ended as one that hangs.
ZQV_PLATFORM_API void setPieceStall(PieceFault stall);
// The stalls held go on as if nothing had happened, and those asked for later do not hold, until
// setPieceStall is called again.
ZQV_PLATFORM_API void releasePieceStalls();
// The same, but the worker's next frame after its first chunk is replaced by a malformed one:
// the pool takes that as the worker breaking the protocol. Null ends it.
enum class FrameFault {
  kNone,
  kOversized,       // a length beyond kMaxFrameBytes
  kUnknownType,     // a message type the protocol does not have
  kTruncatedChunk,  // a kChunk whose samples go beyond its payload
  kTruncatedDone,   // a kDone with its id alone
};
using PieceFrameFault = std::function<FrameFault(std::string_view input)>;
ZQV_PLATFORM_API void setPieceFrameFault(PieceFrameFault fault);
// For tests: how long a worker may give no sign of life (kWorkerDeadline unless set); zero
// restores kWorkerDeadline.
ZQV_PLATFORM_API void setWorkerDeadline(std::chrono::milliseconds deadline);

}  // namespace zqv::engine::worker

// The speech controls of zqv/platform_testing.h, over the engine table, the speech core's
// sample observer, the speech constants and the engine pool's piece faults and deadline.
#include "engine/api/Engine.h"
#include "engine/core/SpeechCore.h"
#include "engine/worker/WorkerPool.h"
#include "internal/Hooks.h"
#include "zqv/platform_testing.h"

namespace zqv::platform::testing {

void useSpeechEngine(const char* name) { zqv::engine::selectEngine(name != nullptr ? name : ""); }

void setVoiceLocaleIdentifierAvailable(bool available) {
  hooks::setVoiceLocaleIdentifierAvailable(available);
}

void setAloudSamplesTap(AloudSamplesTap tap) {
  zqv::engine::setAloudSamplesObserver(std::move(tap));
}

void setEngineWorkerFault(EngineWorkerFault fault) {
  zqv::engine::worker::setPieceFault(std::move(fault));
}

void setEngineWorkerChildFault(EngineWorkerFault fault) {
  zqv::engine::worker::setPieceChildFault(std::move(fault));
}

void setEngineWorkerStall(EngineWorkerFault stall) {
  zqv::engine::worker::setPieceStall(std::move(stall));
}

void releaseEngineWorkerStalls() { zqv::engine::worker::releasePieceStalls(); }

static_assert(int(EngineWorkerFrame::kTruncatedDone) ==
              int(zqv::engine::worker::FrameFault::kTruncatedDone));

void setEngineWorkerFrameFault(EngineWorkerFrameFault fault) {
  if (!fault) {
    zqv::engine::worker::setPieceFrameFault(nullptr);
    return;
  }
  zqv::engine::worker::setPieceFrameFault([fault = std::move(fault)](std::string_view input) {
    return zqv::engine::worker::FrameFault(fault(input));
  });
}

void setEngineWorkerDeadline(std::chrono::milliseconds deadline) {
  zqv::engine::worker::setWorkerDeadline(deadline);
}

}  // namespace zqv::platform::testing

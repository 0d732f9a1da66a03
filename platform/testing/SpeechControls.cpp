// The speech controls of zqv/testing/platform_testing.h, over the engine table, the speech core's
// sample observer and the speech constants (the engine workers' faults: WorkerFaults.cpp).
#include "engine/api/Engine.h"
#include "engine/core/SpeechCore.h"
#include "internal/Hooks.h"
#include "zqv/testing/platform_testing.h"

namespace zqv::platform::testing {

// Passes test settings on to the engine table, the platform hooks and the worker pool, and keeps
// none of its own. A null name becomes an empty one here, so selectEngine never receives a null
// pointer.
void useSpeechEngine(const char* name) { zqv::engine::selectEngine(name != nullptr ? name : ""); }

void setVoiceLocaleIdentifierAvailable(bool available) {
  hooks::setVoiceLocaleIdentifierAvailable(available);
}

void setAloudSamplesTap(AloudSamplesTap tap) {
  zqv::engine::setAloudSamplesObserver(std::move(tap));
}

}  // namespace zqv::platform::testing

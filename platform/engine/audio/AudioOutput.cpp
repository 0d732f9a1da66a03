#include "engine/audio/AudioOutput.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "engine/audio/AudioDrivers.h"
#include "internal/Console.h"

namespace zqv::audio {

AudioStream::~AudioStream() = default;
AudioDriver::~AudioDriver() = default;

namespace {

// How long the choice waits for a sound server before it gives up on it.
constexpr std::chrono::milliseconds kProbeTimeout{500};

Status probePulse() { return pulseServerAnswers(kProbeTimeout); }

struct DriverEntry {
  const char* name;         // what ZQV_AUDIO_SINK names
  const char* description;  // for messages: "sound server"
  // Whether the driver can be used now; null when it always can. Asked before a driver is
  // chosen, whether by name or automatically.
  Status (*probe)();
  AudioDriver& (*open)();
  bool demandOnly;  // chosen only by name, or as the fallback
};

// The table, in order of preference.
constexpr DriverEntry kDrivers[] = {
    {"pulse", "sound server", &probePulse, &pulseAudioDriver, false},
    {"null", "real-time null sink", nullptr, &nullAudioDriver, true},
};
// What speech plays on when no other entry answers.
constexpr std::string_view kFallback = "null";

const DriverEntry* entryNamed(std::string_view name) {
  for (const DriverEntry& entry : kDrivers) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

std::string knownNames() {
  std::string names;
  for (const DriverEntry& entry : kDrivers) {
    names += std::string(names.empty() ? "" : ", ") + "\"" + entry.name + "\"";
  }
  return names;
}

// The one walk of the table: the named entry, else the first entry that is not demand-only
// and whose probe answers, else the fallback, announced with the reasons the others gave.
StatusOr<AudioDriver*> chooseDriver() {
  const char* setting = std::getenv("ZQV_AUDIO_SINK");
  const std::string_view named = setting != nullptr ? setting : "";
  if (!named.empty() && entryNamed(named) == nullptr) {
    return Status::error("ZQV_AUDIO_SINK names an unknown audio sink \"" + std::string(named) +
                         "\" (known sinks: " + knownNames() + ")");
  }
  std::string unanswered;  // the entries passed over, and why
  for (const DriverEntry& entry : kDrivers) {
    if (named.empty() ? entry.demandOnly : named != entry.name) continue;
    Status probed = entry.probe != nullptr ? entry.probe() : Status();
    if (probed.ok()) return &entry.open();
    if (!named.empty()) {
      return Status::error("the audio sink \"" + std::string(entry.name) +
                           "\" that ZQV_AUDIO_SINK names cannot be opened: " + probed.message());
    }
    unanswered += std::string(unanswered.empty() ? "No " : "; no ") + entry.description +
                  " answered (" + probed.message() + ")";
  }
  const DriverEntry* fallback = entryNamed(kFallback);
  zqv::platform::consoleWriteLine(
      zqv::platform::ConsoleKind::kLog,
      unanswered + "; speech plays on the " + fallback->description + ".");
  return &fallback->open();
}

}  // namespace

StatusOr<AudioDriver*> defaultAudioDriver() {
  static std::once_flag once;
  static StatusOr<AudioDriver*>* choice = nullptr;
  std::call_once(once, [] { choice = new StatusOr<AudioDriver*>(chooseDriver()); });
  return *choice;
}

AudioDriver* audioDriverNamed(const std::string& name) {
  const DriverEntry* entry = entryNamed(name);
  return entry != nullptr ? &entry->open() : nullptr;
}

}  // namespace zqv::audio

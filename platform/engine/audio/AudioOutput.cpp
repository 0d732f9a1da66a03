#include "engine/audio/AudioOutput.h"

#include <cstdlib>
#include <mutex>

#include "engine/audio/AudioDrivers.h"
#include "internal/Console.h"

namespace zqv::audio {

AudioStream::~AudioStream() = default;
AudioDriver::~AudioDriver() = default;

namespace {

// How long the automatic choice waits for a sound server before it settles for the null sink.
constexpr std::chrono::milliseconds kProbeTimeout{500};

struct DriverEntry {
  const char* name;
  AudioDriver& (*driver)();
};

// The table, in order of preference.
constexpr DriverEntry kDrivers[] = {
    {"pulse", &pulseAudioDriver},
    {"null", &nullAudioDriver},
};

struct Choice {
  AudioDriver* driver = nullptr;
  std::string error;
};

Choice chooseDriver() {
  Choice choice;
  const char* setting = std::getenv("ZQV_AUDIO_SINK");
  if (setting != nullptr && *setting != '\0') {
    std::string named(setting);
    AudioDriver* driver = audioDriverNamed(named);
    if (driver == nullptr) {
      choice.error = "ZQV_AUDIO_SINK names an unknown audio sink \"" + named +
                     "\" (known sinks: \"pulse\", \"null\")";
      return choice;
    }
    if (driver == &pulseAudioDriver()) {
      std::string why;
      if (!pulseServerAnswers(kProbeTimeout, &why)) {
        choice.error =
            "the audio sink \"pulse\" that ZQV_AUDIO_SINK names cannot be opened: " + why;
        return choice;
      }
    }
    choice.driver = driver;
    return choice;
  }
  std::string why;
  if (pulseServerAnswers(kProbeTimeout, &why)) {
    choice.driver = &pulseAudioDriver();
    return choice;
  }
  zqv::platform::consoleWriteLine(
      zqv::platform::ConsoleKind::kLog,
      "No sound server answered (" + why + "); speech plays on the real-time null sink.");
  choice.driver = &nullAudioDriver();
  return choice;
}

}  // namespace

AudioDriver* defaultAudioDriver(std::string* error) {
  static std::once_flag once;
  static Choice* choice = nullptr;
  std::call_once(once, [] { choice = new Choice(chooseDriver()); });
  if (choice->driver == nullptr && error != nullptr) *error = choice->error;
  return choice->driver;
}

AudioDriver* audioDriverNamed(const std::string& name) {
  for (const DriverEntry& entry : kDrivers) {
    if (name == entry.name) return &entry.driver();
  }
  return nullptr;
}

}  // namespace zqv::audio

#include "engine/audio/AudioOutput.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/audio/AudioDrivers.h"
#include "internal/Console.h"

namespace zqv::audio {

AudioStream::~AudioStream() = default;
AudioDriver::~AudioDriver() = default;

namespace {

// How long the choice waits for a sound server before it gives up on it. A server that is not
// there refuses the connection at once; only one that is there but slow (on a busy machine) or
// hung is waited for. The choice is made once a process, and giving up means the silent sink
// for the whole process, so it waits as long as opening a stream does.
constexpr std::chrono::milliseconds kProbeTimeout{2000};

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

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return lower;
}

std::string quotedSinkNames(const std::vector<SoundServerSink>& sinks) {
  std::string names;
  for (const SoundServerSink& sink : sinks) {
    names += std::string(names.empty() ? "" : ", ") + "\"" + sink.name + "\"";
  }
  return names;
}

// The driver for a name that the setting gives: an entry of the table, else a sink of the sound
// server. `what` says where the name came from, for messages.
StatusOr<AudioDriver*> driverNamed(std::string_view named, const std::string& what,
                                   std::chrono::milliseconds timeout) {
  if (const DriverEntry* entry = entryNamed(named)) {
    Status probed = entry->probe != nullptr ? entry->probe() : Status();
    if (probed.ok()) return &entry->open();
    return Status(probed.code(), "the audio sink \"" + std::string(entry->name) + "\" that " +
                                     what + " names cannot be opened: " + probed.message());
  }
  StatusOr<std::vector<SoundServerSink>> sinks = pulseSinks(timeout);
  if (!sinks.ok()) {
    return Status(sinks.status().code(),
                  what + " names the audio sink \"" + std::string(named) + "\", which is none of " +
                      knownNames() +
                      ", and the sound server, which may have it, does not answer (" +
                      sinks.status().message() + ")");
  }
  StatusOr<std::string> sink = sinkNamed(named, *sinks);
  if (!sink.ok()) return Status(sink.status().code(), what + " " + sink.status().message());
  return &pulseSinkDriver(*sink);
}

// The one walk of the table: the named entry or sink, else the first entry that is not
// demand-only and whose probe answers, else the fallback, announced with the reasons the others
// gave.
StatusOr<AudioDriver*> chooseDriver() {
  const char* setting = std::getenv("ZQV_AUDIO_SINK");
  const std::string_view named = setting != nullptr ? setting : "";
  if (!named.empty()) return driverNamed(named, "ZQV_AUDIO_SINK", kProbeTimeout);
  std::string unanswered;  // the entries passed over, and why
  for (const DriverEntry& entry : kDrivers) {
    if (entry.demandOnly) continue;
    Status probed = entry.probe != nullptr ? entry.probe() : Status();
    if (probed.ok()) return &entry.open();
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

namespace zqv::audio {

StatusOr<std::string> sinkNamed(std::string_view wanted,
                                const std::vector<SoundServerSink>& sinks) {
  for (const SoundServerSink& sink : sinks) {
    if (sink.name == wanted) return sink.name;
  }
  const std::string lower = lowerCase(wanted);
  // The whole name or description, without regard to case; else a part that only one holds.
  for (const bool whole : {true, false}) {
    std::vector<SoundServerSink> found;
    for (const SoundServerSink& sink : sinks) {
      const std::string name = lowerCase(sink.name), description = lowerCase(sink.description);
      const bool matches = whole ? name == lower || description == lower
                                 : name.find(lower) != std::string::npos ||
                                       description.find(lower) != std::string::npos;
      if (matches) found.push_back(sink);
    }
    if (found.size() == 1) return found.front().name;
    if (found.size() > 1) {
      return Status(StatusCode::kInvalidArgument,
                    "names the audio sink \"" + std::string(wanted) +
                        "\", which more than one sink of the sound server answers to: " +
                        quotedSinkNames(found));
    }
  }
  return Status(StatusCode::kNotFound,
                "names an unknown audio sink \"" + std::string(wanted) +
                    "\" (known sinks: " + knownNames() + " and the sound server's " +
                    (sinks.empty() ? std::string("none") : quotedSinkNames(sinks)) + ")");
}

StatusOr<std::vector<SoundServerSink>> soundServerSinks(int timeoutMs) {
  return pulseSinks(std::chrono::milliseconds(std::max(timeoutMs, 0)));
}

std::string audioSinkProblem(const std::string& name, const std::string& subject, int timeoutMs) {
  if (name.empty()) return subject + " names no audio sink";
  StatusOr<AudioDriver*> driver =
      driverNamed(name, subject, std::chrono::milliseconds(std::max(timeoutMs, 0)));
  return driver.ok() ? std::string() : driver.status().message();
}

}  // namespace zqv::audio

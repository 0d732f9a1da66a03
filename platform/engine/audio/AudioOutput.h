// Audio output: drivers chosen from one table in preference order, each opening one stream per
// speaking synthesizer. Samples are signed 16-bit mono at the engine's rate.
//
// The table: "pulse" (the sound server, through libpulse), then "null" (plays nothing but
// consumes samples at real time, so that playback positions, and with them the events and
// isSpeaking, stay true), which is demand-only and the table's fallback. The setting
// ZQV_AUDIO_SINK names a driver explicitly, or one sink of the sound server (zqv/sound_server.h
// says how); a named driver or sink that cannot be opened is an error, never replaced by
// another. Without the setting, the first entry that is not demand-only and whose probe answers
// is used (the sound server's default sink, when one answers); when none answers, the fallback
// is used, and that is announced once per process in the system log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/Status.h"
#include "zqv/export.h"
#include "zqv/sound_server.h"

namespace zqv::audio {

struct AudioFormat {
  int sampleRate = 22050;
  int channels = 1;
};

// One stream of samples. Methods may be called from any thread, one at a time per stream.
class ZQV_PLATFORM_API AudioStream {
 public:
  virtual ~AudioStream();
  // Queues samples for playback and returns without waiting for them to be played. False when
  // the stream has failed (the server went away); `lastError` says why.
  virtual bool write(const std::int16_t* samples, std::size_t frames) = 0;
  // Frames queued so far, and frames heard so far (what has left the speaker, as near as the
  // driver can tell): the difference is what is still to be played.
  virtual std::uint64_t framesWritten() const = 0;
  virtual std::uint64_t framesPlayed() = 0;
  // Holds playback where it is, or lets it go on.
  virtual void setPaused(bool paused) = 0;
  // Drops everything not played yet; framesPlayed() stops where it is and framesWritten() is
  // set back to it.
  virtual void discardQueued() = 0;
  virtual std::string lastError() const = 0;
  // True once the stream can play nothing more (its server went away): what was queued will not
  // be heard, and `lastError` says why. A stream of a driver that cannot fail answers false.
  virtual bool failed() { return false; }
};

class ZQV_PLATFORM_API AudioDriver {
 public:
  virtual ~AudioDriver();
  virtual const char* name() const = 0;
  // A new stream (never null), or why there is none.
  virtual StatusOr<std::unique_ptr<AudioStream>> openStream(const AudioFormat& format) = 0;
};

// The driver to use: the one ZQV_AUDIO_SINK names, else the table's automatic choice. Fails
// when the named driver cannot be used. The choice is made once per process; later calls
// answer the same.
ZQV_PLATFORM_API StatusOr<AudioDriver*> defaultAudioDriver();
// A driver by name from the table ("pulse", "null"), or null.
ZQV_PLATFORM_API AudioDriver* audioDriverNamed(const std::string& name);

// The server's name of the one sink of `sinks` that `wanted` names: its name, else its name or
// description without regard to case, else a part of them that only one sink holds. The error
// ("names an unknown audio sink ...", "names the audio sink ..., which more than one ...")
// follows the name of the setting that gave `wanted` in a message.
ZQV_PLATFORM_API StatusOr<std::string> sinkNamed(std::string_view wanted,
                                                 const std::vector<SoundServerSink>& sinks);

}  // namespace zqv::audio

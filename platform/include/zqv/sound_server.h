// Speech aloud and the sound server, for host programs that tell their users why nothing can be
// heard (zqv-say). The synthesizer itself plays on the sound server when one answers, and
// otherwise on the announced real-time null sink; a program that speaks aloud for a person can
// ask first.
#pragma once

#include <string>
#include <vector>

#include "zqv/export.h"
#include "zqv/status.h"

namespace zqv::audio {

// Empty when the sound server answers within `timeoutMs` milliseconds; otherwise why it did
// not. No server is ever started on the caller's behalf. A connection that answered is kept for
// the speech that follows.
ZQV_PLATFORM_API std::string soundServerProblem(int timeoutMs = 2000);

struct SoundServerSink {
  std::string name;         // the server's own name for it, which never changes
  std::string description;  // for people: "Built-in Audio Analog Stereo"
  bool isDefault = false;   // where the server plays what names no sink
};

// The sound server's sinks, in its order. Fails (kUnavailable) when the server does not answer
// within `timeoutMs` milliseconds.
ZQV_PLATFORM_API StatusOr<std::vector<SoundServerSink>> soundServerSinks(int timeoutMs = 2000);

// What the setting ZQV_AUDIO_SINK takes, and so the sink that speech aloud plays on:
//   pulse   the sound server's default sink
//   null    the silent real-time sink: nothing is heard, but speech keeps the time it would take
//   other   a sink of the sound server, by its name or its description, without regard to case,
//           or by a part of either that only one sink's name or description holds
// Empty when speech can play on the sink that `name` names now; otherwise why not (an unknown
// or ambiguous name with the names that would do, or a sound server that does not answer), in
// a sentence whose subject is `subject`, where the name came from: "-a names an unknown ...".
ZQV_PLATFORM_API std::string audioSinkProblem(const std::string& name,
                                              const std::string& subject = "ZQV_AUDIO_SINK",
                                              int timeoutMs = 2000);

}  // namespace zqv::audio

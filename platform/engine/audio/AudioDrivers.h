// The drivers of the audio output table. Each is one object for the whole process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "engine/audio/AudioOutput.h"
#include "internal/Status.h"
#include "zqv/sound_server.h"

namespace zqv::audio {

AudioDriver& nullAudioDriver();
// The sound server's default sink, and one of its sinks by the server's name for it.
AudioDriver& pulseAudioDriver();
AudioDriver& pulseSinkDriver(const std::string& sink);

// Connects to the sound server once, without starting one, and waits at most `timeout` for it
// to answer; a failure says why it did not. A connection that answered is kept for the streams
// the pulse driver opens later.
Status pulseServerAnswers(std::chrono::milliseconds timeout);

// The sound server's sinks, in its order, its default one marked.
StatusOr<std::vector<SoundServerSink>> pulseSinks(std::chrono::milliseconds timeout);

}  // namespace zqv::audio

// The drivers of the audio output table. Each is one object for the whole process.
#pragma once

#include <chrono>
#include <string>

#include "engine/audio/AudioOutput.h"
#include "internal/Status.h"

namespace zqv::audio {

AudioDriver& nullAudioDriver();
AudioDriver& pulseAudioDriver();

// Connects to the sound server once, without starting one, and waits at most `timeout` for it
// to answer; a failure says why it did not. A connection that answered is kept for the streams
// the pulse driver opens later.
Status pulseServerAnswers(std::chrono::milliseconds timeout);

}  // namespace zqv::audio

// Where a speech event is in the audio, for host programs that time things against the audio
// rather than the clock: captions, subtitles, a transcript with times. The synthesizer's
// delegate callbacks carry what they always carry; while one of them runs, on the thread it is
// delivered on, this tells the event's place in its utterance's audio.
#pragma once

#include <optional>

#include "zqv/export.h"

namespace zqv::speech {

struct DeliveredEvent {
  // Seconds from the start of the utterance's audio. For a render, where the event is in the
  // file (the finish: the file's length). Aloud, on the timeline as heard: time spent paused
  // does not count, and the finish comes at the end of what was heard.
  double audioSeconds = 0;
  // Word events: which sentence of the text holds the word, counted from 0; -1 for the others.
  int sentence = -1;
};

// The event whose delegate callback runs now on this thread; nothing outside such a callback.
ZQV_PLATFORM_API std::optional<DeliveredEvent> deliveredSpeechEvent();

}  // namespace zqv::speech

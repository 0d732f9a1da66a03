// Captions of speech: one cue per sentence, timed by where its words are in the audio, as
// WebVTT (with each word's time inside the cue) or SubRip. The synthesizer writes them beside a
// render that asks for them (the subtitles setting of zqv/audio_files.h); a host program that
// speaks aloud makes them from the word events and the times that zqv/speech_events.h gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zqv/export.h"
#include "zqv/status.h"

namespace zqv::audio {

enum class CaptionFormat { kWebVtt, kSubRip };

// .vtt is WebVTT, .srt SubRip (without regard to case); anything else names no captions.
ZQV_PLATFORM_API std::optional<CaptionFormat> captionFormatForPath(const std::string& path);

struct CaptionWord {
  std::uint32_t location = 0;  // UTF-16 units of the text
  std::uint32_t length = 0;
  double seconds = 0;  // where the word starts in the audio
  int sentence = 0;
};

// The captions file for `words` of `text`, which end with the audio at `audioSeconds`. A cue
// shows what is spoken of its sentence: of a text with embedded commands or an SSML document,
// without the commands and tags, and with entities as the characters they stand for.
ZQV_PLATFORM_API std::string captionsText(CaptionFormat format, const std::u16string& text,
                                          const std::vector<CaptionWord>& words,
                                          double audioSeconds);

// Writes `contents` to `path` under a temporary name beside it and renames it into place.
// Fails, with the code of the system's reason and that reason in the message, when it could not.
ZQV_PLATFORM_API Status writeCaptionsFile(const std::string& path, const std::string& contents);

}  // namespace zqv::audio

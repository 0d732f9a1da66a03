// Captions of a render: one cue per sentence, timed by where its words are in the audio, as
// WebVTT (with each word's time inside the cue) or SubRip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/Status.h"

namespace zqv::audio {

enum class CaptionFormat { kWebVtt, kSubRip };

// .vtt is WebVTT, .srt SubRip (without regard to case); anything else names no captions.
std::optional<CaptionFormat> captionFormatForPath(const std::string& path);

struct CaptionWord {
  std::uint32_t location = 0;  // UTF-16 units of the text
  std::uint32_t length = 0;
  double seconds = 0;  // where the word starts in the audio
  int sentence = 0;
};

// The captions file for `words` of `text`, which end with the audio at `audioSeconds`.
std::string captionsText(CaptionFormat format, const std::u16string& text,
                         const std::vector<CaptionWord>& words, double audioSeconds);

// Writes `contents` to `path` under a temporary name beside it and renames it into place.
Status writeCaptionsFile(const std::string& path, const std::string& contents);

}  // namespace zqv::audio

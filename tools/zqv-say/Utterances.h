// A long text rendered with word events, -i or a progress bar is handed to the synthesizer as a
// sequence of utterances of bounded length. Each word event carries the whole text of its
// utterance, which the plug-in converts anew for every event: over one utterance of the whole
// text, that costs time in proportion to the square of its length. The utterances are cut only
// where the synthesizer begins a piece that it synthesises on its own, so they give the audio
// and the words of the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Text.h"

namespace zqvsay {

// Utterances hold about this many UTF-16 units at most: a word event then costs a few
// microseconds, and a render of 200,000 words is about 300 utterances.
inline constexpr std::size_t kUtteranceUnits = 4096;

// One utterance: bytes [byteBegin, byteEnd) of the text, which begin at its UTF-16 offset
// `unitBegin`.
struct UtteranceSpan {
  std::size_t byteBegin = 0;
  std::size_t byteEnd = 0;
  std::uint32_t unitBegin = 0;
  bool operator==(const UtteranceSpan&) const = default;
};

// The utterances of `text`, in order and covering it: each of at most `maxUnits` UTF-16 units
// where the synthesizer's pieces allow (a longer piece is an utterance of its own). One
// utterance for a text the synthesizer takes as one piece (embedded commands, SSML) or one no
// longer than `maxUnits`.
std::vector<UtteranceSpan> splitIntoUtterances(const Utf16Positions& text,
                                               std::size_t maxUnits = kUtteranceUnits);

}  // namespace zqvsay

// How the synthesizer divides a text it speaks, for host programs that hand it a long text in
// parts (zqv-say renders a long text with word events as several utterances, so that each
// event carries a text of bounded length).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zqv/export.h"

namespace zqv::speech {

// The UTF-16 offsets, in order, at which the synthesizer begins the pieces of a render of `text`
// after the first (sentences, short ones joined; speech aloud begins a piece at each of these
// offsets too): it synthesises each piece on its own, so a text spoken or rendered as the
// utterances between any of these offsets gives the same audio and the same words as the whole.
// Empty for a text that is one piece: an SSML document, or a text with embedded commands, whose
// settings run on across sentences.
ZQV_PLATFORM_API std::vector<std::uint32_t> pieceStarts(std::u16string_view text);

}  // namespace zqv::speech

// The plan of an utterance: where its engine input is cut into pieces, where its sentences
// start, and from which piece a word is resumed. A pure function of the prepared text.
//
// Pieces are cut only where espeak-ng itself ends a sentence, so that the pieces synthesised one
// after another give the audio of the whole text: a full stop, question or exclamation mark
// followed by white space (a full stop not when the next word begins in lower case on the same
// line, as after an abbreviation, nor as part of an ellipsis), and a blank line. A line break
// inside a sentence is no end. A sentence longer than the plan's limit is cut after a white
// space (or, without one, at a code point). A text with embedded commands or an SSML document is
// one piece: its elements run across sentences (a document in the voices of several engines is
// then cut into a part for each, see cutAtVoices, and a text with commands or a document into
// one piece for each of its requests, PreparedText::requests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/Engine.h"
#include "engine/text/PreparedText.h"
#include "zqv/export.h"

namespace zqv::engine {

// One piece of the engine input: bytes [byteBegin, byteEnd), code points [cpBegin, cpEnd), and
// the UTF-16 range of the original text it stands for.
struct PlanPiece {
  std::size_t byteBegin = 0;
  std::size_t byteEnd = 0;
  std::uint32_t cpBegin = 0;
  std::uint32_t cpEnd = 0;
  TextRange original;
  // A part of an SSML document that a voice element gave to another voice than the one around
  // it (see cutAtVoices): that voice, its engine set. Nothing when the utterance's voice speaks it.
  std::optional<VoiceChoice> voice;
  // What the engine is given before the piece, for a part of a document cut out of its middle:
  // the start tags open there (indices of the prepared text's startTags, see piecePrefix); and
  // their code points, which the engine's positions count too.
  std::vector<std::uint32_t> prefixTags;
  std::uint32_t prefixCodePoints = 0;
  // The rate the piece starts at, when its text names one (a request of a text with commands
  // of its own, PreparedText::requests); 0 otherwise.
  float rateWordsPerMinute = 0;
  // Whether the piece ends with the pause of a text's end: not where the next piece goes on in
  // the middle of a clause.
  bool pauseAtEnd = true;
  bool operator==(const PlanPiece&) const = default;
};

// Pieces longer than this many code points are cut.
inline constexpr std::uint32_t kMaxPieceCodePoints = 2000;
// A render joins sentences into pieces of at least this many code points: each piece costs the
// engine worker a process of its own, about as much as synthesising a short sentence.
inline constexpr std::uint32_t kRenderPieceCodePoints = 200;

struct Plan {
  std::vector<PlanPiece> pieces;
  // UTF-16 offsets of the original text at which its sentences start, the first at 0.
  std::vector<std::uint32_t> sentenceStarts;

  // The piece that holds the start of word `word` of `prepared`, the text the plan was made of:
  // where synthesis goes on from that word.
  ZQV_PLATFORM_API std::size_t pieceOfWord(const PreparedText& prepared, std::size_t word) const;

  // The index of the sentence that holds UTF-16 offset `offset`.
  std::size_t sentenceAt(std::uint32_t offset) const;
};

// With `minPieceCodePoints`, consecutive sentences are joined into one piece until it holds at
// least that many code points; a piece is still cut only at a sentence end, or where a single
// sentence exceeds `maxPieceCodePoints`.
ZQV_PLATFORM_API Plan makePlan(const PreparedText& prepared,
                               std::uint32_t maxPieceCodePoints = kMaxPieceCodePoints,
                               std::uint32_t minPieceCodePoints = 0);

// The voice a voice element's name names, with its engine; nothing when it names none.
using VoiceResolver = std::function<std::optional<VoiceChoice>(std::string_view name)>;

// Cuts the pieces of an SSML document (one, or one for each of its requests) where its voice
// elements hand speech to a voice of another engine, so that each engine speaks its own parts:
// at the start and the end of every voice element whose name `resolve` answers with a voice of
// another engine than the voice around it, or, around an engine that does not read voice
// elements itself (see Engine::readsVoiceElements), with another voice. The part inside is spoken
// by the voice it names, the part after it by the voice around it again; the element's own tags are
// in no part, and each part after the first begins with the start tags open where it begins (those
// of the elements cut at left out). A piece that begins inside such an element (a request of its
// own, which opens the elements open there itself) is spoken from its start by the voice the
// element names. Each part starts at its piece's rate, and the last part of a piece ends as the
// piece did. Parts with nothing to speak and no mark or break are left out. `voice` is the
// utterance's, its engine set. Pieces of any other text are left as they are.
ZQV_PLATFORM_API void cutAtVoices(Plan& plan, const PreparedText& prepared,
                                  const VoiceChoice& voice, const VoiceResolver& resolve);

// The markup that the engine input of `piece` begins with (empty for most pieces).
ZQV_PLATFORM_API std::string piecePrefix(const PreparedText& prepared, const PlanPiece& piece);

}  // namespace zqv::engine

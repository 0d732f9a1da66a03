// Text preparation: from the text a caller asked to speak (UTF-16, possibly holding embedded
// speech commands in double brackets, or a whole SSML document) to the input that the speech
// engine is given, with everything needed to report progress in terms of the original text.
//
// The original text is never changed: every position reported to callers is a UTF-16 offset
// into it, commands included.
//
// The engine's input takes one of three forms. A text without embedded commands is given to the
// engine as it is (UTF-8, no SSML), so markup characters such as "<" and "&" in it are read as
// text. A text with embedded commands becomes an SSML document that the preparation writes, in
// which the text is escaped. A text that begins with "<speak" (after white space, and an XML
// declaration, comments or a document type declaration) is an SSML document already and is given
// to the engine with its marks rewritten and its values kept to what the engine takes. The engine
// sets its rate, volume, pitch and pitch range parameters from the same SpeechSettings before it
// synthesises (volume 1.0 as espeak-ng volume 100; the rate `rateWordsPerMinute` names in place
// of the settings' one): relative commands start from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/text/OffsetMap.h"
#include "zqv/export.h"

namespace zqv::engine {

// The synthesizer's own settings, which `rset` returns to and relative commands start from.
struct SpeechSettings {
  float rateWordsPerMinute = 175.0f;
  float volume = 1.0f;            // 0 to 1
  float pitchBase = 50.0f;        // espeak-ng's pitch, 0 to 100
  float pitchModulation = 50.0f;  // espeak-ng's pitch range, 0 to 100
};

// A range of the original text, in UTF-16 units.
struct TextRange {
  std::uint32_t location = 0;
  std::uint32_t length = 0;
  bool operator==(const TextRange&) const = default;
};

struct PreparedText {
  // The engine's input, UTF-8. When `ssml` is true it is an SSML document (espeak-ng's SSML
  // mode); `phonemes` is true when it contains [[ ]] phoneme input.
  std::string input;
  bool ssml = false;
  bool phonemes = false;
  // When not 0, the rate in words per minute that the engine starts at in place of the
  // settings' rate: what the commands before the first word ask for.
  float rateWordsPerMinute = 0;
  // Where a text with commands goes on in a request of its own, in order (empty when it is one
  // request): a rate of 450 words per minute or more holds as the rate setting has it only as
  // the rate a request starts at (espeak-ng speeds such rates up otherwise in the middle of a
  // request, and no further than 750), and a change to or from one starts a request. Each request is an SSML document of its
  // own from `byte` and code point `codePoint` of the input, at `rateWordsPerMinute`; the one
  // before it ends without the pause of the end of a text unless it ends with punctuation
  // (`pauseBefore`).
  struct Request {
    std::size_t byte = 0;
    std::uint32_t codePoint = 0;
    float rateWordsPerMinute = 0;
    bool pauseBefore = false;
  };
  std::vector<Request> requests;

  // For each code point of `input` (0-based; espeak-ng reports 1-based positions), the UTF-16
  // offset in the original text that it stands for. Code points that the preparation added
  // (markup) map to the offset of the original text that follows them. One extra entry at the
  // end maps the end of the input to the end of the original text.
  OffsetMap inputToOriginal;

  // The spoken words of the original text, in order, without overlaps, commands excluded.
  // Each word gets exactly one word event.
  std::vector<TextRange> words;
  // For a text with commands or an SSML document (empty otherwise), for each word the UTF-16
  // offset at which the white space, commands and tags right before it begin (the word's own
  // location when nothing of the kind stands before it). espeak-ng reports a word that follows a
  // full stop it takes for an abbreviation's ("Abc. def") at the space after the full stop,
  // before the tags between them: a word event there is the next word's.
  std::vector<std::uint32_t> wordLeads;

  // Sync points, in text order. `markName` is the name used in the engine input
  // (<mark name="..."/>); `message` is what the sync event reports, UTF-16.
  struct Sync {
    std::string markName;
    std::u16string message;
    std::uint32_t originalIndex = 0;
  };
  std::vector<Sync> syncs;

  // The voice elements of an SSML document, in the order of their start tags: where speech may
  // go over to a voice of another engine. Places are in the input: its start tag, and its end
  // tag (both at the input's end when it has none). `context` is the elements open around it
  // where it starts, `endContext` where it ends (an end that the preparation moved may have
  // closed one inside it), outermost first, as indices of `startTags`: the markup that a part
  // of the document cut out there begins with. Each holds at most kMaxContextTags, the
  // outermost, so that what is kept stays in proportion to the document whatever its nesting.
  struct StartTag {
    std::string tag;                      // UTF-8, as in the input
    std::size_t voiceElement = SIZE_MAX;  // the voice element it starts, if it does
  };
  static constexpr std::size_t kMaxContextTags = 32;
  struct VoiceElement {
    std::string name;  // its name attribute, UTF-8, entities decoded; empty without one
    std::size_t tagByteBegin = 0, tagByteEnd = 0;
    std::uint32_t tagCpBegin = 0, tagCpEnd = 0;
    std::size_t endByteBegin = 0, endByteEnd = 0;
    std::uint32_t endCpBegin = 0, endCpEnd = 0;
    std::vector<std::uint32_t> context;
    std::vector<std::uint32_t> endContext;
  };
  std::vector<VoiceElement> voiceElements;
  // The start tags of the elements that were open around a voice element (of a document with
  // voice elements only).
  std::vector<StartTag> startTags;

  // Faults found while reading embedded commands: reported before or as speech reaches them.
  struct Error {
    std::uint32_t originalIndex = 0;  // UTF-16 index of the "[[" of the faulty command's block
    std::u16string message;           // short, names the fault
  };
  std::vector<Error> errors;
};

// Prepares `text` for the engine. Never fails: what cannot be read is reported in `errors`
// and the rest is still spoken.
ZQV_PLATFORM_API PreparedText prepareText(std::u16string_view text, const SpeechSettings& settings);

// Maps a 1-based code-point position reported by the engine to a UTF-16 offset of the
// original text (clamped to the text's end).
ZQV_PLATFORM_API std::uint32_t originalOffset(const PreparedText& prepared,
                                              std::uint32_t enginePosition);

// Merges the engine's word events into the text's own words: given the engine's word event
// (1-based position and length in code points of `input`), answers the indices of the words of
// `prepared.words` that are due now, in order: every word not yet reported that starts before
// the end of the reported range. `nextWord` is the index of the first word not yet reported
// and is advanced past the answered ones. Repeated or split events for one word answer
// nothing the second time: an event that starts inside the word answered last answers nothing.
// At the end of synthesis, a call with the position just past the input (its code-point count
// plus one) and length 0 answers every word still due.
ZQV_PLATFORM_API std::vector<std::size_t> wordsDue(const PreparedText& prepared,
                                                   std::uint32_t enginePosition,
                                                   std::uint32_t engineLength,
                                                   std::size_t& nextWord);

// The words due before a sync at UTF-16 offset `syncIndex` of the original text: every word not
// yet reported that starts before it, in order; `nextWord` is advanced past them. espeak-ng
// speaks a phrase of its dictionary ("déjà vu") as one word, with one word event at its start:
// the phrase's later words get no event of their own, and a mark after the phrase comes first.
// Answering them before the sync keeps the events in the order of the text.
ZQV_PLATFORM_API std::vector<std::size_t> wordsBefore(const PreparedText& prepared,
                                                      std::uint32_t syncIndex,
                                                      std::size_t& nextWord);

}  // namespace zqv::engine

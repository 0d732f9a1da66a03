// Building the engine's input: UTF-8 text and markup, with the map from each code point of the
// input back to a UTF-16 offset of the original text, and the visible text that words are
// found in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/text/OffsetMap.h"
#include "engine/text/PreparedText.h"

namespace zqv::engine::text {

// The rates the engine takes, in words per minute.
inline constexpr double kMinimumRate = 80;
inline constexpr double kMaximumRate = 2000;
// From this rate on espeak-ng speeds its audio up once it is made, and a rate given in the middle
// of a request (a command or an SSML prosody element) does so otherwise than the rate a request
// starts at (faster: [[rate 600]] took 0.83 s where the rate 600 took 0.98 s), and goes no faster
// than 750; a request starts at any rate up to kMaximumRate as the rate setting has it. Nor do
// the positions of its events follow a change of the speed-up within a request: a change to or
// from such a rate starts a request.
inline constexpr double kSpedUpRate = 450;

// One code point read from UTF-16. An unpaired surrogate reads as U+FFFD and takes one unit.
struct CodePoint {
  char32_t value = 0;
  std::uint32_t units = 1;
};
CodePoint readCodePoint(std::u16string_view text, std::size_t at);

class EngineInput {
 public:
  // In SSML mode, markup characters in text are escaped so that they are read as text, except
  // in phoneme input (see setPhonemeText), which espeak-ng reads as it is.
  explicit EngineInput(bool ssml) : ssml_(ssml) {}

  // Appends the code point of the original text at `originalOffset`.
  void appendText(char32_t c, std::uint32_t originalOffset) { append(c, originalOffset, ssml_); }
  // Appends a code point of SSML source at `originalOffset`, as it is.
  void appendSource(char32_t c, std::uint32_t originalOffset) { append(c, originalOffset, false); }
  // Appends every code point of `text`, its UTF-16 offsets counted from `originalBase`.
  void appendTextRun(std::u16string_view text, std::uint32_t originalBase);
  // Appends markup (ASCII or UTF-8) that stands for no original text: its code points map to
  // the offset of the original text that follows them. espeak-ng waits after a full stop and a
  // space that a tag follows to see whether a sentence ends there, and if one does, drops what
  // the tags in between asked for (prosody, marks, breaks at a sentence start); a line break in
  // place of that space ends the sentence before the tags. So when the text after such tags
  // begins a sentence (anything but a lower-case letter, as espeak-ng reads it), or a break
  // follows, the space becomes a line break.
  void appendMarkup(std::string_view markup);
  // Appends a mark. espeak-ng drops a mark that follows a full stop and a space, and misplaces
  // the words after it; a line break in place of that space (or after the full stop) keeps both.
  void appendMark(std::string_view name);

  // While set, appended text is phoneme input, in which "]]" would end the phonemes; otherwise
  // "[[" would start them. Either pair is kept apart by a space.
  void setPhonemeText(bool on) { phonemeText_ = on; }

  std::size_t codePoints() const { return map_.size() + pending_; }
  std::size_t bytes() const { return bytes_.size(); }
  // Makes room for about `codeUnits` UTF-16 units of text at once, so that a long text does not
  // leave the input with up to twice the memory it needs.
  void reserve(std::size_t codeUnits) { bytes_.reserve(codeUnits); }

  // Ends the input: pending markup maps to `originalLength`, and one entry maps the end of the
  // input to it as well.
  void finish(std::uint32_t originalLength, std::string& input, OffsetMap& map);

 private:
  // Appends `c` to the bytes, and its entry to the map unless it is markup not yet mapped.
  void put(char32_t c);
  void put(char32_t c, std::uint32_t original) {
    put(c);
    map_.push_back(original);
  }
  void append(char32_t c, std::uint32_t originalOffset, bool escape);
  void resolvePending(std::uint32_t original);
  // Turns the space after a full stop that tags followed into a line break, if there is one.
  void breakClause();

  bool ssml_;
  bool phonemeText_ = false;
  std::string bytes_;
  OffsetMap map_;
  std::size_t pending_ = 0;                 // code points of markup not yet mapped, after map_
  char32_t lastText_ = 0;                   // last code point of text appended, 0 after markup
  char32_t lastSolid_ = 0;                  // last non-space code point of text appended
  std::size_t spaceAfterSolid_ = SIZE_MAX;  // byte offset of an ASCII space right after it
  std::size_t tagAfterStop_ = SIZE_MAX;     // that space, when lastSolid_ is "." and a tag followed
  std::size_t stopEnd_ = SIZE_MAX;          // the byte offset right after the last full stop
};

// The text that words are looked for in: the original text's spoken parts, with everything else
// (commands, tags) standing as a space. Each unit knows the original range it comes from.
class VisibleText {
 public:
  void add(char16_t unit, std::uint32_t originalBegin, std::uint32_t originalEnd);
  void addRun(std::u16string_view text, std::uint32_t originalBase);
  void addSeparator(std::uint32_t originalOffset);
  // Appends the words found in the text (see Words.cpp) to `words`, and to `leads` for each the
  // original offset where the white space and separators right before it begin.
  void findWords(std::vector<TextRange>& words, std::vector<std::uint32_t>& leads) const;

  // The units, in order; a separator is a space whose range is empty.
  const std::u16string& units() const { return text_; }
  std::uint32_t begin(std::size_t unit) const { return begin_[unit]; }
  bool separator(std::size_t unit) const { return begin_[unit] == end_[unit]; }
  // The first unit whose original range begins at `offset` or later.
  std::size_t firstAt(std::uint32_t offset) const;

 private:
  std::u16string text_;
  std::vector<std::uint32_t> begin_;
  std::vector<std::uint32_t> end_;
};

// Prepares an SSML document (Ssml.cpp); its visible text goes to `visible` when it is not null.
// Rates are on the scale of `settings`' rate.
PreparedText prepareSsml(std::u16string_view text, const SpeechSettings& settings,
                         VisibleText* visible = nullptr);

// The visible text of a text with embedded commands or of an SSML document, as their
// preparation finds its words in: what is spoken of it, commands and tags standing as
// separators, entities as the characters they stand for. False for any other text, which is
// spoken as it is written.
bool visibleTextOf(std::u16string_view text, VisibleText& visible);

// Whether a piece of text holds a letter, a number or a symbol, and so is spoken as a word.
bool isSpoken(std::u16string_view segment);
// Words of a UTF-16 text whose offsets are original offsets already.
void findWords(std::u16string_view text, std::vector<TextRange>& words);
// Words of phoneme input: runs of anything but white space.
void findPhonemeWords(std::u16string_view text, std::uint32_t originalBase,
                      std::vector<TextRange>& words);

}  // namespace zqv::engine::text

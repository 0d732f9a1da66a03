#include "engine/text/EngineInput.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace zqv::engine::text {

CodePoint readCodePoint(std::u16string_view text, std::size_t at) {
  char16_t unit = text[at];
  if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 &&
      text[at + 1] <= 0xDFFF) {
    // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return {0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[at + 1]) - 0xDC00), 2};
  }
  if (unit >= 0xD800 && unit <= 0xDFFF) return {0xFFFD, 1};
  return {unit, 1};
}

void EngineInput::put(char32_t c) {
  // A NUL would end the engine's input early; in text and markup alike it is read as a space.
  if (c == 0) c = U' ';
  char buffer[4];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);
  bytes_.append(buffer, static_cast<std::size_t>(length));
}

void EngineInput::resolvePending(std::uint32_t original) {
  map_.append(pending_, original);
  pending_ = 0;
}

namespace {

// Whether espeak-ng, reading `markup` after a full stop, waits for what follows to see whether a
// sentence ends there (see appendMarkup): a tag, but not one that ends the clause itself with a
// pause of its own (or, for a voice, with none), as a voice, a sentence, a paragraph, the end of
// the document or a sound do.
bool waitsForSentence(std::string_view markup) {
  if (markup.empty() || markup.front() != '<') return false;
  std::size_t at = markup.size() > 1 && markup[1] == '/' ? 2 : 1;
  std::size_t end = at;
  while (end < markup.size() && markup[end] != ' ' && markup[end] != '\t' && markup[end] != '\n' &&
         markup[end] != '\r' && markup[end] != '/' && markup[end] != '>') {
    ++end;
  }
  const std::string_view name = markup.substr(at, end - at);
  for (std::string_view own : {"voice", "s", "p", "sentence", "paragraph", "speak", "audio"}) {
    if (name == own) return false;
  }
  return true;
}

}  // namespace

void EngineInput::breakClause() {
  if (tagAfterStop_ != SIZE_MAX) bytes_[tagAfterStop_] = '\n';
  tagAfterStop_ = SIZE_MAX;
}

void EngineInput::append(char32_t c, std::uint32_t originalOffset, bool escape) {
  if (tagAfterStop_ != SIZE_MAX && !(c == U' ' || c == U'\t' || c == U'\n' || c == U'\r')) {
    if (u_isalpha(UChar32(c)) && u_islower(UChar32(c))) {
      tagAfterStop_ = SIZE_MAX;  // no sentence ends: espeak-ng keeps what the tags asked for
    } else {
      breakClause();
    }
  }
  // U+0001 in text would begin one of espeak-ng's own commands: it is read as a space.
  if (c == 1) c = U' ';
  bool bracket = c == (phonemeText_ ? U']' : U'[');
  if (bracket && lastText_ == c) appendMarkup(" ");
  resolvePending(originalOffset);
  // Inside [[ ]] espeak-ng's SSML mode reads neither tags nor entities: phoneme input is given
  // as it is written ("m&", "p<h>a"), where "&amp;" would be read as five phonemes.
  if (escape && !phonemeText_ && (c == U'<' || c == U'>' || c == U'&')) {
    const char* entity = c == U'<' ? "&lt;" : c == U'>' ? "&gt;" : "&amp;";
    for (const char* p = entity; *p; ++p) put(static_cast<unsigned char>(*p), originalOffset);
  } else {
    put(c, originalOffset);
  }
  lastText_ = c;
  if (c == U' ' || c == U'\t') {
    if (spaceAfterSolid_ == SIZE_MAX && lastSolid_ != 0) spaceAfterSolid_ = bytes_.size() - 1;
  } else if (!(c == U'\n' || c == U'\r')) {
    lastSolid_ = c;
    spaceAfterSolid_ = SIZE_MAX;
    if (c == U'.') stopEnd_ = bytes_.size();
  }
}

void EngineInput::appendTextRun(std::u16string_view text, std::uint32_t originalBase) {
  for (std::size_t i = 0; i < text.size();) {
    CodePoint cp = readCodePoint(text, i);
    appendText(cp.value, originalBase + static_cast<std::uint32_t>(i));
    i += cp.units;
  }
}

void EngineInput::appendMarkup(std::string_view markup) {
  if (markup.empty()) return;
  const bool waits = waitsForSentence(markup);
  for (std::size_t i = 0; i < markup.size();) {
    std::int32_t at = static_cast<std::int32_t>(i);
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(markup.data(), at, static_cast<std::int32_t>(markup.size()), c);
    i = static_cast<std::size_t>(at);
    put(static_cast<char32_t>(c));
    ++pending_;
  }
  lastText_ = 0;
  if (waits && lastSolid_ == U'.' && spaceAfterSolid_ != SIZE_MAX) {
    tagAfterStop_ = spaceAfterSolid_;
    // A pause is there to be heard as well: it comes after the sentence's own.
    if (markup.starts_with("<break")) breakClause();
  }
}

void EngineInput::appendMark(std::string_view name) {
  // After a full stop and a space, a line break keeps the mark where it is (see appendMarkup);
  // right after a full stop, one comes before it.
  if (lastSolid_ == U'.' && bytes_.size() == stopEnd_) {
    appendMarkup("\n");
    lastSolid_ = U'\n';
  }
  std::string mark = "<mark name=\"";
  mark += name;
  mark += "\"/>";
  appendMarkup(mark);
}

void EngineInput::finish(std::uint32_t originalLength, std::string& input, OffsetMap& map) {
  resolvePending(originalLength);
  // The map ends up one entry longer than the input has code points, so a position at the very end
  // can be looked up too.
  map_.push_back(originalLength);
  input = std::move(bytes_);
  map = std::move(map_);
}

void VisibleText::add(char16_t unit, std::uint32_t originalBegin, std::uint32_t originalEnd) {
  text_.push_back(unit);
  begin_.push_back(originalBegin);
  end_.push_back(originalEnd);
}

void VisibleText::addRun(std::u16string_view text, std::uint32_t originalBase) {
  for (std::size_t i = 0; i < text.size();) {
    CodePoint cp = readCodePoint(text, i);
    auto begin = originalBase + static_cast<std::uint32_t>(i);
    // Both units of a surrogate pair carry the whole pair's range, so a word that starts or ends
    // with one covers it fully.
    for (std::uint32_t k = 0; k < cp.units; ++k) add(text[i + k], begin, begin + cp.units);
    i += cp.units;
  }
}

void VisibleText::addSeparator(std::uint32_t originalOffset) {
  // An empty original range is what tells a separator from a real space, so a separator after a
  // real space is still added.
  if (!text_.empty() && text_.back() == u' ' && begin_.back() == end_.back()) return;
  add(u' ', originalOffset, originalOffset);
}

void VisibleText::findWords(std::vector<TextRange>& words,
                            std::vector<std::uint32_t>& leads) const {
  std::vector<TextRange> found;
  text::findWords(text_, found);
  // A word may hold a separator, when a combining character or one that extends what stands
  // before it follows a command: the separator stands for no text of its own, so the word is
  // made of the pieces between separators that are spoken, each a word of its own.
  auto separator = [&](std::size_t i) { return begin_[i] == end_[i]; };
  for (const TextRange& w : found) {
    const std::size_t last = w.location + w.length;
    for (std::size_t i = w.location; i < last;) {
      while (i < last && separator(i)) ++i;
      std::size_t start = i;
      while (i < last && !separator(i)) ++i;
      if (i == start) continue;
      if (!isSpoken(std::u16string_view(text_).substr(start, i - start))) continue;
      words.push_back({begin_[start], end_[i - 1] - begin_[start]});
      std::size_t lead = start;
      while (lead > 0 && (separator(lead - 1) || u_isUWhiteSpace(UChar32(text_[lead - 1])))) --lead;
      leads.push_back(begin_[lead]);
    }
  }
}

std::size_t VisibleText::firstAt(std::uint32_t offset) const {
  return std::size_t(std::lower_bound(begin_.begin(), begin_.end(), offset) - begin_.begin());
}

void findPhonemeWords(std::u16string_view text, std::uint32_t originalBase,
                      std::vector<TextRange>& words) {
  auto isSpace = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) {
      words.push_back({originalBase + static_cast<std::uint32_t>(start),
                       static_cast<std::uint32_t>(i - start)});
    }
  }
}

}  // namespace zqv::engine::text

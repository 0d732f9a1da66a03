#include "engine/core/Plan.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "zqv/speech_text.h"

namespace zqv::engine {
namespace {

// Eight bytes a code point: for a long text this list is the largest thing the plan needs. Text
// positions are 32-bit throughout.
struct InputChar {
  char32_t value = 0;
  std::uint32_t byte = 0;
};

// The code points of UTF-8 input with their byte offsets. The input was written by the text
// preparation and is valid UTF-8; a stray byte counts as one code point all the same.
std::vector<InputChar> decode(const std::string& input) {
  std::vector<InputChar> chars;
  chars.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    const auto lead = static_cast<unsigned char>(input[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = length == 1 ? lead : lead & (0x3F >> (length - 1));
    std::size_t k = 1;
    for (; k < length && i + k < input.size(); ++k) {
      const auto next = static_cast<unsigned char>(input[i + k]);
      if ((next & 0xC0) != 0x80) break;
      value = (value << 6) | (next & 0x3F);
    }
    chars.push_back({value, std::uint32_t(i)});
    i += k;
  }
  return chars;
}

bool isSpace(char32_t c) { return u_isUWhiteSpace(UChar32(c)); }

// Sentence marks after which espeak-ng needs no space to end the sentence.
bool endsWithoutSpace(char32_t c) {
  return c == 0x3002 || c == 0xFF01 || c == 0xFF0E || c == 0xFF1F || c == 0xFF61;
}

bool isQuestionOrExclamation(char32_t c) {
  return c == '?' || c == '!' || c == 0xFF01 || c == 0xFF1F || c == 0x037E || c == 0x061F;
}

bool isFullStop(char32_t c) {
  return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61 || c == 0x0964 || c == 0x06D4;
}

bool isClauseMark(char32_t c) { return c == ',' || c == ';' || c == ':'; }

// The code points at which espeak-ng starts a new sentence, in order, each > 0 and < size.
// Markup of an SSML input (from "<" to ">") is passed over.
std::vector<std::uint32_t> sentenceCuts(const std::vector<InputChar>& chars, bool ssml) {
  std::vector<std::uint32_t> cuts;
  const std::size_t n = chars.size();
  auto at = [&](std::size_t i) -> char32_t { return i < n ? chars[i].value : 0; };
  bool anyAlnum = false;  // espeak-ng ends no sentence that has no letter or digit yet
  auto cut = [&](std::size_t k) {
    anyAlnum = false;
    if (k < n && k > 0 && (cuts.empty() || cuts.back() < k)) cuts.push_back(std::uint32_t(k));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = chars[i].value;
    if (ssml && c == '<') {
      while (i < n && chars[i].value != '>') ++i;
      continue;
    }
    if (u_isalnum(UChar32(c))) {
      anyAlnum = true;
      continue;
    }
    if (c == '\n') {
      // A blank line ends the sentence.
      std::size_t k = i + 1;
      bool blank = false;
      while (k < n && isSpace(at(k))) blank |= at(k++) == '\n';
      if (blank) {
        cut(k);
        i = k - 1;
      }
      continue;
    }
    const bool fullStop = isFullStop(c);
    if (!fullStop && !isQuestionOrExclamation(c)) {
      if (isClauseMark(c) && (i + 1 == n || isSpace(at(i + 1)))) anyAlnum = false;
      continue;
    }
    // Two or more full stops are an ellipsis, which ends no sentence.
    if (c == '.' && (at(i + 1) == '.' || (i > 0 && at(i - 1) == '.'))) continue;
    std::size_t j = i + 1;
    if (!fullStop) {
      while (j < n && isQuestionOrExclamation(at(j))) ++j;
    }
    if (!(j == n || isSpace(at(j)) || endsWithoutSpace(c))) continue;
    std::size_t k = j;
    int lineBreaks = 0;
    while (k < n && isSpace(at(k))) lineBreaks += at(k++) == '\n';
    if (fullStop && lineBreaks == 0) {
      // A full stop before a word in lower case is taken for an abbreviation's; so is one
      // before "'s".
      if (k < n && u_islower(UChar32(at(k)))) continue;
      if (at(k) == '\'' && at(k + 1) == 's') continue;
    }
    if (!anyAlnum) continue;
    cut(k);
    i = k - 1;
  }
  return cuts;
}

}  // namespace

std::size_t Plan::sentenceAt(std::uint32_t offset) const {
  auto it = std::upper_bound(sentenceStarts.begin(), sentenceStarts.end(), offset);
  return it == sentenceStarts.begin() ? 0 : std::size_t(it - sentenceStarts.begin()) - 1;
}

Plan makePlan(const PreparedText& prepared, std::uint32_t maxPieceCodePoints,
              std::uint32_t minPieceCodePoints) {
  Plan plan;
  const std::vector<InputChar> chars = decode(prepared.input);
  const std::size_t n = chars.size();
  const auto& map = prepared.inputToOriginal;
  auto original = [&](std::size_t cp) {
    return map.empty() ? 0 : map[std::min(cp, map.size() - 1)];
  };
  auto byteOf = [&](std::size_t cp) { return cp < n ? chars[cp].byte : prepared.input.size(); };

  const std::vector<std::uint32_t> cuts = sentenceCuts(chars, prepared.ssml);
  plan.sentenceStarts.push_back(0);
  for (std::uint32_t cp : cuts) {
    const std::uint32_t offset = original(cp);
    if (offset > plan.sentenceStarts.back()) plan.sentenceStarts.push_back(offset);
  }

  auto addPiece = [&](std::size_t begin, std::size_t end) {
    if (end <= begin) return;
    PlanPiece piece;
    piece.cpBegin = std::uint32_t(begin);
    piece.cpEnd = std::uint32_t(end);
    piece.byteBegin = byteOf(begin);
    piece.byteEnd = byteOf(end);
    piece.original.location = original(begin);
    piece.original.length = original(end) - piece.original.location;
    plan.pieces.push_back(piece);
  };
  if (prepared.ssml) {
    addPiece(0, n);
    // The document is one piece, which stands for the whole text.
    if (!plan.pieces.empty()) plan.pieces.front().original = {0, original(n)};
  } else {
    const std::uint32_t limit = std::max<std::uint32_t>(maxPieceCodePoints, 1);
    std::size_t begin = 0;
    std::size_t nextCut = 0;
    std::size_t afterSpace = 0;   // the code point after the last white space of the piece
    std::size_t sentenceEnd = 0;  // the last sentence end inside the piece
    for (std::size_t cp = 0; cp <= n; ++cp) {
      const bool atSentenceEnd = nextCut < cuts.size() && cuts[nextCut] == cp;
      if (atSentenceEnd) ++nextCut;
      if (cp == n || (atSentenceEnd && cp - begin >= minPieceCodePoints)) {
        addPiece(begin, cp);
        begin = cp;
      } else if (cp - begin >= limit) {
        // Sentences joined: cut after the last whole one; a sentence alone: after a space.
        const std::size_t at = sentenceEnd > begin  ? sentenceEnd
                               : afterSpace > begin ? afterSpace
                                                    : cp;
        addPiece(begin, at);
        begin = at;
      } else if (atSentenceEnd) {
        sentenceEnd = cp;
      }
      if (cp < n && isSpace(chars[cp].value)) afterSpace = cp + 1;
    }
  }

  plan.pieceOfWord.reserve(prepared.words.size());
  for (const TextRange& word : prepared.words) {
    const auto cp =
        std::uint32_t(std::lower_bound(map.begin(), map.end(), word.location) - map.begin());
    auto it = std::upper_bound(plan.pieces.begin(), plan.pieces.end(), cp,
                               [](std::uint32_t c, const PlanPiece& p) { return c < p.cpBegin; });
    plan.pieceOfWord.push_back(
        it == plan.pieces.begin() ? 0 : std::size_t(it - plan.pieces.begin()) - 1);
  }
  return plan;
}

}  // namespace zqv::engine

namespace zqv::speech {

std::vector<std::uint32_t> pieceStarts(std::u16string_view text) {
  std::vector<std::uint32_t> starts;
  const engine::PreparedText prepared = engine::prepareText(text, engine::SpeechSettings{});
  if (prepared.ssml) return starts;
  // A render's pieces: speech aloud begins a piece at each of their starts too.
  const engine::Plan plan =
      engine::makePlan(prepared, engine::kMaxPieceCodePoints, engine::kRenderPieceCodePoints);
  for (std::size_t i = 1; i < plan.pieces.size(); ++i) {
    starts.push_back(plan.pieces[i].original.location);
  }
  return starts;
}

}  // namespace zqv::speech

#include "engine/core/Plan.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "zqv/speech_text.h"

namespace zqv::engine {
namespace {

// A place in the engine input: a code point and the byte at which it begins.
struct Place {
  std::uint32_t cp = 0;
  std::uint32_t byte = 0;
};

// The code points of UTF-8 input, read in place one after another: a long text's plan needs no
// list of them. The input was written by the text preparation and is valid UTF-8; a stray byte
// counts as one code point all the same.
class Input {
 public:
  explicit Input(const std::string& bytes) : bytes_(bytes) {}
  bool atEnd(Place p) const { return p.byte >= bytes_.size(); }
  // The code point at `p`; 0 at the end.
  char32_t at(Place p) const { return atEnd(p) ? 0 : decode(p.byte).value; }
  Place next(Place p) const { return {p.cp + 1, p.byte + decode(p.byte).length}; }
  // Whether the code point before `p` is a full stop (an ASCII byte is a code point of its own).
  bool afterFullStop(Place p) const { return p.byte > 0 && bytes_[p.byte - 1] == '.'; }

 private:
  struct Decoded {
    char32_t value = 0;
    std::uint32_t length = 1;
  };
  Decoded decode(std::size_t i) const {
    const auto lead = static_cast<unsigned char>(bytes_[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = length == 1 ? lead : lead & (0x3F >> (length - 1));
    std::size_t k = 1;
    for (; k < length && i + k < bytes_.size(); ++k) {
      const auto next = static_cast<unsigned char>(bytes_[i + k]);
      if ((next & 0xC0) != 0x80) break;
      value = (value << 6) | (next & 0x3F);
    }
    return {value, std::uint32_t(k)};
  }
  const std::string& bytes_;
};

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

// The places at which espeak-ng starts a new sentence, in order, each after the first code point
// and before the end; `end` is set to the end of the input. Markup of an SSML input (from "<" to
// ">") is passed over, and so is phoneme input (from "[[" to "]]", in an input that has it):
// espeak-ng ends no sentence inside it, and reads a "<" in it as a phoneme.
std::vector<Place> sentenceCuts(const Input& input, bool ssml, bool phonemes, Place& end) {
  std::vector<Place> cuts;
  bool anyAlnum = false;  // espeak-ng ends no sentence that has no letter or digit yet
  auto cut = [&](Place k) {
    anyAlnum = false;
    if (!input.atEnd(k) && k.cp > 0 && (cuts.empty() || cuts.back().cp < k.cp)) cuts.push_back(k);
  };
  // Each turn reads the code point at `i` and goes on at `next`: the one after it unless a cut
  // or markup moved on further.
  Place i;
  while (!input.atEnd(i)) {
    const Place here = i;
    const char32_t c = input.at(here);
    Place next = input.next(here);
    if (phonemes && c == '[' && input.at(next) == '[') {
      i = input.next(next);
      while (!input.atEnd(i) && !(input.at(i) == ']' && input.at(input.next(i)) == ']')) {
        i = input.next(i);
      }
      i = input.atEnd(i) ? i : input.next(input.next(i));
      continue;
    }
    if (ssml && c == '<') {
      while (!input.atEnd(i) && input.at(i) != '>') i = input.next(i);
      i = input.atEnd(i) ? i : input.next(i);
      continue;
    }
    if (u_isalnum(UChar32(c))) {
      anyAlnum = true;
      i = next;
      continue;
    }
    if (c == '\n') {
      // A blank line ends the sentence.
      Place k = next;
      bool blank = false;
      while (!input.atEnd(k) && isSpace(input.at(k))) {
        blank |= input.at(k) == '\n';
        k = input.next(k);
      }
      if (blank) {
        cut(k);
        next = k;
      }
      i = next;
      continue;
    }
    i = next;  // unless a sentence ends here
    const bool fullStop = isFullStop(c);
    if (!fullStop && !isQuestionOrExclamation(c)) {
      if (isClauseMark(c) && (input.atEnd(next) || isSpace(input.at(next)))) anyAlnum = false;
      continue;
    }
    // Two or more full stops are an ellipsis, which ends no sentence.
    if (c == '.' && (input.at(next) == '.' || input.afterFullStop(here))) continue;
    Place j = next;
    if (!fullStop) {
      while (!input.atEnd(j) && isQuestionOrExclamation(input.at(j))) j = input.next(j);
    }
    if (!(input.atEnd(j) || isSpace(input.at(j)) || endsWithoutSpace(c))) continue;
    Place k = j;
    int lineBreaks = 0;
    while (!input.atEnd(k) && isSpace(input.at(k))) {
      lineBreaks += input.at(k) == '\n';
      k = input.next(k);
    }
    if (fullStop && lineBreaks == 0) {
      // A full stop before a word in lower case is taken for an abbreviation's; so is one
      // before "'s".
      if (!input.atEnd(k) && u_islower(UChar32(input.at(k)))) continue;
      if (input.at(k) == '\'' && input.at(input.next(k)) == 's') continue;
    }
    if (!anyAlnum) continue;
    cut(k);
    i = k;
  }
  end = i;
  return cuts;
}

// Whether a part of a document has something for its engine: text that is not white space, a
// mark or a break.
bool hasSpeech(std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '<') {
      const std::string_view tag = part.substr(i);
      if (tag.starts_with("<mark") || tag.starts_with("<break")) return true;
      const std::size_t end = part.find('>', i);
      if (end == std::string_view::npos) return false;
      i = end;
      continue;
    }
    if (part[i] != ' ' && part[i] != '\t' && part[i] != '\n' && part[i] != '\r') return true;
  }
  return false;
}

}  // namespace

std::size_t Plan::sentenceAt(std::uint32_t offset) const {
  auto it = std::upper_bound(sentenceStarts.begin(), sentenceStarts.end(), offset);
  return it == sentenceStarts.begin() ? 0 : std::size_t(it - sentenceStarts.begin()) - 1;
}

std::size_t Plan::pieceOfWord(const PreparedText& prepared, std::size_t word) const {
  // The word's first code point: the last one that stands for its offset (markup right before
  // the word stands for that offset too, and may end the piece before).
  const std::size_t after = prepared.inputToOriginal.lowerBound(prepared.words[word].location + 1);
  const auto cp = std::uint32_t(after == 0 ? 0 : after - 1);
  auto it = std::upper_bound(pieces.begin(), pieces.end(), cp,
                             [](std::uint32_t c, const PlanPiece& p) { return c < p.cpBegin; });
  return it == pieces.begin() ? 0 : std::size_t(it - pieces.begin()) - 1;
}

Plan makePlan(const PreparedText& prepared, std::uint32_t maxPieceCodePoints,
              std::uint32_t minPieceCodePoints) {
  Plan plan;
  const Input input(prepared.input);
  const auto& map = prepared.inputToOriginal;
  auto original = [&](Place p) {
    return map.empty() ? 0 : map[std::min<std::size_t>(p.cp, map.size() - 1)];
  };

  Place end;
  const std::vector<Place> cuts = sentenceCuts(input, prepared.ssml, prepared.phonemes, end);
  plan.sentenceStarts.push_back(0);
  for (Place cut : cuts) {
    const std::uint32_t offset = original(cut);
    if (offset > plan.sentenceStarts.back()) plan.sentenceStarts.push_back(offset);
  }

  auto addPiece = [&](Place begin, Place end) {
    if (end.cp <= begin.cp) return;
    PlanPiece piece;
    piece.cpBegin = begin.cp;
    piece.cpEnd = end.cp;
    piece.byteBegin = begin.byte;
    piece.byteEnd = end.byte;
    piece.original.location = original(begin);
    piece.original.length = original(end) - piece.original.location;
    plan.pieces.push_back(piece);
  };
  if (prepared.ssml) {
    // Each request is a piece; together they stand for the whole text. A request with nothing
    // to speak, no mark and no break (the markup before a document's first word, when its rate
    // starts a request) is left out.
    Place begin;
    float rate = prepared.rateWordsPerMinute;
    for (const PreparedText::Request& request : prepared.requests) {
      const Place at{request.codePoint, std::uint32_t(request.byte)};
      if (hasSpeech(std::string_view(prepared.input).substr(begin.byte, at.byte - begin.byte))) {
        addPiece(begin, at);
      }
      if (!plan.pieces.empty() && plan.pieces.back().cpEnd == at.cp) {
        plan.pieces.back().rateWordsPerMinute = rate;
        plan.pieces.back().pauseAtEnd = request.pauseBefore;
      }
      begin = at;
      rate = request.rateWordsPerMinute;
    }
    addPiece(begin, end);
    if (!plan.pieces.empty()) {
      plan.pieces.back().rateWordsPerMinute = rate;
      plan.pieces.front().original.length += plan.pieces.front().original.location;
      plan.pieces.front().original.location = 0;
      plan.pieces.back().original.length =
          original(end) - plan.pieces.back().original.location;
    }
  } else {
    const std::uint32_t limit = std::max<std::uint32_t>(maxPieceCodePoints, 1);
    Place begin;
    std::size_t nextCut = 0;
    Place afterSpace;   // the code point after the last white space of the piece
    Place sentenceEnd;  // the last sentence end inside the piece
    for (Place p;; p = input.next(p)) {
      const bool atEnd = input.atEnd(p);
      const bool atSentenceEnd = nextCut < cuts.size() && cuts[nextCut].cp == p.cp;
      if (atSentenceEnd) ++nextCut;
      if (atEnd || (atSentenceEnd && p.cp - begin.cp >= minPieceCodePoints)) {
        addPiece(begin, p);
        begin = p;
      } else if (p.cp - begin.cp >= limit) {
        // Sentences joined: cut after the last whole one; a sentence alone: after a space.
        const Place at = sentenceEnd.cp > begin.cp  ? sentenceEnd
                         : afterSpace.cp > begin.cp ? afterSpace
                                                    : p;
        addPiece(begin, at);
        begin = at;
      } else if (atSentenceEnd) {
        sentenceEnd = p;
      }
      if (atEnd) break;
      if (isSpace(input.at(p))) afterSpace = input.next(p);
    }
  }
  return plan;
}

namespace {

std::uint32_t codePointsOf(std::string_view utf8) {
  return std::uint32_t(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

void cutAtVoices(Plan& plan, const PreparedText& prepared, const VoiceChoice& voice,
                 const VoiceResolver& resolve) {
  using Element = PreparedText::VoiceElement;
  const std::vector<Element>& elements = prepared.voiceElements;
  if (!prepared.ssml || elements.empty() || plan.pieces.empty() || voice.engine == nullptr) return;
  // Starts and ends in the order of the input; where several elements end at once (at the end
  // of the input), the inner ones first.
  struct Edge {
    std::size_t byte;
    bool end;
    std::size_t element;
  };
  std::vector<Edge> edges;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    edges.push_back({elements[i].tagByteBegin, false, i});
    edges.push_back({elements[i].endByteBegin, true, i});
  }
  std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    if (a.byte != b.byte) return a.byte < b.byte;
    if (a.end != b.end) return a.end;
    return a.end && a.element > b.element;
  });
  // The voice in force (for the choice), and the voice that speaks (nothing: the utterance's).
  struct Level {
    VoiceChoice inForce;
    std::optional<VoiceChoice> speaks;
    bool cut = false;
  };
  std::vector<Level> levels{{voice, std::nullopt, false}};
  std::vector<bool> cut(elements.size(), false);
  auto prefixOf = [&](const std::vector<std::uint32_t>& context) {
    std::vector<std::uint32_t> prefix;
    for (std::uint32_t k : context) {
      const PreparedText::StartTag& t = prepared.startTags[k];
      if (t.voiceElement == SIZE_MAX || !cut[t.voiceElement]) prefix.push_back(k);
    }
    return prefix;
  };
  const auto& map = prepared.inputToOriginal;
  auto original = [&](std::uint32_t cp) {
    return map.empty() ? 0 : map[std::min<std::size_t>(cp, map.size() - 1)];
  };
  std::vector<PlanPiece> parts;
  // Each piece is cut on its own. A piece after the first (a request of its own) begins with
  // the start tags open there, voice elements among them: a part from its start is spoken by the
  // voice in force there, and the engine that does not read voice elements passes over them.
  // Each part starts at the rate its piece starts at, which the engine takes every element open
  // there to be at (the start tags of the piece are without their rates).
  std::size_t next = 0;
  for (const PlanPiece& whole : plan.pieces) {
    const std::size_t firstPart = parts.size();
    PlanPiece part;
    auto close = [&](std::size_t byte, std::uint32_t cp) {
      part.byteEnd = byte;
      part.cpEnd = cp;
      if (part.byteEnd > part.byteBegin &&
          hasSpeech(std::string_view(prepared.input)
                        .substr(part.byteBegin, part.byteEnd - part.byteBegin))) {
        part.original.location = original(part.cpBegin);
        part.original.length = original(part.cpEnd) - part.original.location;
        parts.push_back(part);
      }
    };
    auto open = [&](std::size_t byte, std::uint32_t cp, std::optional<VoiceChoice> speaks,
                    std::vector<std::uint32_t> prefix) {
      part = PlanPiece();
      part.byteBegin = byte;
      part.cpBegin = cp;
      part.voice = std::move(speaks);
      part.rateWordsPerMinute = whole.rateWordsPerMinute;
      for (std::uint32_t k : prefix) {
        part.prefixCodePoints += codePointsOf(prepared.startTags[k].tag);
      }
      part.prefixTags = std::move(prefix);
    };
    open(whole.byteBegin, whole.cpBegin, levels.back().speaks, {});
    const bool last = &whole == &plan.pieces.back();
    for (; next < edges.size() && (last || edges[next].byte < whole.byteEnd); ++next) {
      const Edge& edge = edges[next];
      const Element& e = elements[edge.element];
      // The markup between pieces that the plan left out (nothing to speak) holds no part.
      const bool inside = edge.byte >= whole.byteBegin;
      if (!edge.end) {
        const Level& around = levels.back();
        const std::optional<VoiceChoice> named = e.name.empty() ? std::nullopt : resolve(e.name);
        const bool cuts =
            named && named->engine != nullptr &&
            (named->engine != around.inForce.engine ||
             (!around.inForce.engine->readsVoiceElements() && *named != around.inForce));
        cut[edge.element] = cuts;
        levels.push_back({named ? *named : around.inForce, cuts ? named : around.speaks, cuts});
        if (cuts && inside) {
          close(e.tagByteBegin, e.tagCpBegin);
          open(e.tagByteEnd, e.tagCpEnd, named, prefixOf(e.context));
        } else if (cuts) {
          part.voice = named;
        }
        continue;
      }
      const bool wasCut = levels.back().cut;
      if (levels.size() > 1) levels.pop_back();
      if (wasCut && inside) {
        close(e.endByteBegin, e.endCpBegin);
        open(e.endByteEnd, e.endCpEnd, levels.back().speaks, prefixOf(e.endContext));
      } else if (wasCut) {
        part.voice = levels.back().speaks;
      }
    }
    close(whole.byteEnd, whole.cpEnd);
    if (parts.size() == firstPart) continue;
    // The parts of a piece together stand for what the piece stood for, and its last part
    // ends as the piece did.
    PlanPiece& front = parts[firstPart];
    front.original.length += front.original.location - whole.original.location;
    front.original.location = whole.original.location;
    parts.back().original.length =
        whole.original.location + whole.original.length - parts.back().original.location;
    parts.back().pauseAtEnd = whole.pauseAtEnd;
  }
  if (parts.empty() || std::none_of(cut.begin(), cut.end(), [](bool c) { return c; })) return;
  plan.pieces = std::move(parts);
}

std::string piecePrefix(const PreparedText& prepared, const PlanPiece& piece) {
  std::string prefix;
  for (std::uint32_t k : piece.prefixTags) prefix += prepared.startTags[k].tag;
  return prefix;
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

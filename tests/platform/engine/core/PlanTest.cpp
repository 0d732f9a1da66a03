// The plan: pieces cut where espeak-ng ends a sentence, sentence starts, resume points.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/core/Plan.h"
#include "engine/text/PreparedText.h"

namespace zqv::engine {
namespace {

std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? lead : lead & (0x3F >> (n - 1));
    for (std::size_t k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (c >= 0x10000) {
      out.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
    i += n;
  }
  return out;
}

std::string utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size())
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct PlanCase {
  const char* name;
  std::string text;
  // The original text of each piece, and the text at which each sentence after the first starts.
  std::vector<std::string> pieces;
  std::vector<std::string> sentences;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanSplitting : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanSplitting, CutsWhereTheEngineEndsASentence) {
  const PlanCase& c = GetParam();
  const std::u16string text = utf16(c.text);
  const PreparedText prepared = prepareText(text, SpeechSettings{});
  const Plan plan = makePlan(prepared);

  std::vector<std::string> pieces;
  std::uint32_t expectedBegin = 0;
  for (const PlanPiece& p : plan.pieces) {
    // The pieces cover the input without gaps, and each stands for its own part of the text.
    EXPECT_EQ(p.original.location, expectedBegin);
    expectedBegin = p.original.location + p.original.length;
    pieces.push_back(
        utf8(std::u16string_view(text).substr(p.original.location, p.original.length)));
  }
  EXPECT_EQ(pieces, c.pieces);
  if (!prepared.ssml) {
    std::string joined;
    for (const PlanPiece& p : plan.pieces)
      joined += prepared.input.substr(p.byteBegin, p.byteEnd - p.byteBegin);
    EXPECT_EQ(joined, prepared.input);
  }

  std::vector<std::string> sentences;
  ASSERT_FALSE(plan.sentenceStarts.empty());
  EXPECT_EQ(plan.sentenceStarts.front(), 0u);
  for (std::size_t i = 1; i < plan.sentenceStarts.size(); ++i) {
    std::u16string_view rest = std::u16string_view(text).substr(plan.sentenceStarts[i]);
    sentences.push_back(utf8(rest.substr(0, rest.find_first_of(u" .!?<[\n"))));
  }
  EXPECT_EQ(sentences, c.sentences);

  // Every word resumes from the piece that holds its start.
  for (std::size_t w = 0; w < prepared.words.size(); ++w) {
    const PlanPiece& p = plan.pieces[plan.pieceOfWord(prepared, w)];
    EXPECT_GE(prepared.words[w].location, p.original.location);
    EXPECT_LT(prepared.words[w].location, p.original.location + p.original.length);
  }
}

const PlanCase kPlanCases[] = {
    {"SentenceMarks",
     "Hello there. How are you? Fine!",
     {"Hello there. ", "How are you? ", "Fine!"},
     {"How", "Fine"}},
    {"LineBreakInsideASentenceIsNoEnd",
     "This is a test of the\nwrapped line. And a second\nwrapped one.\n",
     {"This is a test of the\nwrapped line. ", "And a second\nwrapped one.\n"},
     {"And"}},
    {"AbbreviationBeforeLowerCase",
     "We met Dr. smith, e.g. at noon. Then he left.",
     {"We met Dr. smith, e.g. at noon. ", "Then he left."},
     {"Then"}},
    {"FullStopThenLineBreakEndsEvenBeforeLowerCase",
     "It ends here.\nand goes on.",
     {"It ends here.\n", "and goes on."},
     {"and"}},
    {"BlankLineEndsASentence",
     "A title\n\nThe body text",
     {"A title\n\n", "The body text"},
     {"The"}},
    {"EllipsisNumbersAndRepeatedMarks",
     "Wait... Pi is 3.14 now. Really?! Yes. ... no",
     {"Wait... Pi is 3.14 now. ", "Really?! ", "Yes. ", "... no"},
     {"Really", "Yes", ""}},
    {"MarksWithoutSpaceInChinese", "你好。世界。", {"你好。", "世界。"}, {"世界。"}},
    {"EmbeddedCommandsAreOnePiece",
     "Hello. [[rate 200]]World. Again.",
     {"Hello. [[rate 200]]World. Again."},
     {"World", "Again"}},
    {"PhonemeInputEndsNoSentence",
     "One [[inpt PHON]]w'0n. t<u:[[inpt TEXT]] two. Three.",
     {"One [[inpt PHON]]w'0n. t<u:[[inpt TEXT]] two. Three."},
     {"Three"}},
    {"SsmlIsOnePiece",
     "<speak>One. <break time=\"1s\"/>Two.</speak>",
     {"<speak>One. <break time=\"1s\"/>Two.</speak>"},
     {"Two"}},
    {"Empty", "", {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Plan, PlanSplitting, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Long runs without a sentence end are cut at the limit, after a space where there is one and
// at a code point otherwise, never inside a multibyte character or a surrogate pair.
// A text with commands is one piece unless the rate changes to or from one of 450 or more after
// its first word, by a command or an SSML prosody element: each such change begins a piece of its
// own (its own SSML document) that starts at that rate, and the piece before it ends without the
// pause of a text's end unless punctuation ends it.
TEST(PlanSplitting, FastRatesAfterTheFirstWordBeginPiecesOfTheirOwn) {
  struct Piece {
    std::string text;  // the piece's input, markup and all
    float rate;
    bool pauseAtEnd;
  };
  struct Case {
    std::string text;
    std::vector<Piece> pieces;
    float setting = 175;  // the rate setting
  } cases[] = {
      {"one [[rate 400]]two", {{"<speak>one \x01" "400Stwo</speak>", 0, true}}},
      {"[[rate 800]]one two", {{"<speak>one two</speak>", 800, true}}},
      {"one [[rate 800]]two", {{"<speak>one ", 0, false}, {"<speak>two</speak>", 800, true}}},
      {"[[rate 300]]one, [[rate 2000; volm 0.5]]two. [[rate 200]]Three [[rate 1200]]four",
       {{"<speak>one, ", 300, true},
        {"<speak>\x01" "50Atwo. ", 2000, true},
        {"<speak>\x01" "50AThree ", 200, false},
        {"<speak>\x01" "50Afour</speak>", 1200, true}}},
      // From the rate setting too.
      {"one [[rate 200]]two", {{"<speak>one ", 0, false}, {"<speak>two</speak>", 200, true}}, 800},
      {"[[char LTRL]]ab [[rate 900]]cd",
       {{"<speak><say-as interpret-as=\"characters\">ab ", 0, false},
        {"<speak><say-as interpret-as=\"characters\">cd</say-as></speak>", 900, true}}},
      // SSML prosody elements: their start and their end where they stand, the elements open
      // opened again (prosody elements without their rates), the ends before a cut left out.
      {"<speak>one <prosody rate=\"200%\">two</prosody> three</speak>",
       {{"<speak>one <prosody rate=\"200%\">two </prosody>three</speak>", 0, true}}},
      {"<speak>one <prosody rate=\"400%\">two</prosody> three</speak>",
       {{"<speak>one ", 0, false},
        {"<speak><prosody>two ", 700, false},
        {"<speak>three</speak>", 175, true}}},
      {"<speak><prosody rate=\"200%\" volume=\"50\">one <prosody rate=\"300%\">two</prosody> "
       "three</prosody></speak>",
       {{"<speak><prosody rate=\"200%\" volume=\"50\">one ", 0, false},
        {"<speak><prosody volume=\"50\"><prosody>two ", 1050, false},
        {"<speak><prosody volume=\"50\">three</speak>", 350, true}}},
      {"<speak><voice name=\"de\">one. <say-as interpret-as=\"characters\"><prosody "
       "rate=\"600%\">ab</prosody></say-as> two</voice></speak>",
       {{"<speak><voice name=\"de\">one. <say-as interpret-as=\"characters\">", 0, true},
        {"<speak><voice name=\"de\"><say-as interpret-as=\"characters\"><prosody>ab</say-as> ",
         1050, false},
        {"<speak><voice name=\"de\">two</voice></speak>", 175, true}}},
      // Before the first word: the request starts at the rate, without the markup before it.
      {"<speak><prosody rate=\"500%\">one two</prosody></speak>",
       {{"<speak><prosody>one two</speak>", 875, true}}},
      {"<speak>one <mark name=\"x\"/><prosody rate=\"25%\">two</prosody></speak>",
       {{"<speak>one <mark name=\"m0\"/>", 0, false}, {"<speak><prosody>two</speak>", 200, true}},
       800},
  };
  for (const Case& c : cases) {
    const std::u16string text = utf16(c.text);
    SpeechSettings settings;
    settings.rateWordsPerMinute = c.setting;
    const PreparedText prepared = prepareText(text, settings);
    const Plan plan = makePlan(prepared);
    ASSERT_EQ(plan.pieces.size(), c.pieces.size()) << c.text;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const PlanPiece& piece = plan.pieces[i];
      EXPECT_EQ(prepared.input.substr(piece.byteBegin, piece.byteEnd - piece.byteBegin),
                c.pieces[i].text)
          << c.text;
      EXPECT_EQ(piece.rateWordsPerMinute, c.pieces[i].rate) << c.text;
      EXPECT_EQ(piece.pauseAtEnd, c.pieces[i].pauseAtEnd) << c.text;
    }
    // Together the pieces stand for the whole text, and every word lies in the piece that
    // holds it.
    EXPECT_EQ(plan.pieces.front().original.location, 0u);
    EXPECT_EQ(plan.pieces.back().original.location + plan.pieces.back().original.length,
              text.size());
    for (std::size_t w = 0; w < prepared.words.size(); ++w) {
      const PlanPiece& piece = plan.pieces[plan.pieceOfWord(prepared, w)];
      EXPECT_GE(prepared.words[w].location, piece.original.location) << c.text;
      EXPECT_LT(prepared.words[w].location, piece.original.location + piece.original.length)
          << c.text;
    }
  }
}

TEST(PlanSplitting, LongRunsAreCutAtCodePoints) {
  struct Long {
    std::string unit;
    std::size_t count;
    std::uint32_t unitsPerCodePoint;
  };
  for (const Long& l : {Long{"日", 600, 1}, Long{"😀", 500, 2}, Long{"é", 241, 1}}) {
    std::string s;
    for (std::size_t i = 0; i < l.count; ++i) s += l.unit;
    const std::u16string text = utf16(s);
    const PreparedText prepared = prepareText(text, SpeechSettings{});
    const Plan plan = makePlan(prepared, 240);
    ASSERT_EQ(plan.pieces.size(), (l.count + 239) / 240) << l.unit;
    std::size_t cps = 0;
    for (const PlanPiece& p : plan.pieces) {
      EXPECT_LE(p.cpEnd - p.cpBegin, 240u);
      EXPECT_EQ(p.byteBegin, cps * l.unit.size());
      EXPECT_EQ(p.original.location, cps * l.unitsPerCodePoint);
      cps += p.cpEnd - p.cpBegin;
      EXPECT_EQ(p.byteEnd, cps * l.unit.size());
    }
    EXPECT_EQ(cps, l.count);
  }
  // With spaces, the cut comes after the last space before the limit.
  std::string words;
  for (int i = 0; i < 100; ++i) words += "word ";
  const PreparedText prepared = prepareText(utf16(words), SpeechSettings{});
  const Plan plan = makePlan(prepared, 240);
  ASSERT_EQ(plan.pieces.size(), 3u);
  EXPECT_EQ(plan.pieces[0].cpEnd, 240u);
  EXPECT_EQ(plan.pieces[1].cpEnd, 480u);
  const Plan spaced =
      makePlan(prepareText(utf16("ab " + std::string(300, 'x')), SpeechSettings{}), 240);
  ASSERT_EQ(spaced.pieces.size(), 3u);
  EXPECT_EQ(spaced.pieces[0].cpEnd, 3u);
  EXPECT_EQ(spaced.pieces[1].cpEnd, 243u);
}

// A render joins sentences until a piece holds the minimum; it still cuts only at sentence ends,
// and a long sentence after joined ones is cut where the joined ones end, not inside it.
TEST(PlanSplitting, RendersJoinSentencesIntoLargerPieces) {
  auto ends = [](const std::string& text, std::uint32_t max, std::uint32_t min) {
    const Plan plan = makePlan(prepareText(utf16(text), SpeechSettings{}), max, min);
    std::vector<std::uint32_t> cpEnds;
    for (const PlanPiece& p : plan.pieces) cpEnds.push_back(p.cpEnd);
    return cpEnds;
  };
  // Sentences of 10 code points each ("Aaaaaaaa. ").
  std::string ten;
  for (int i = 0; i < 7; ++i) ten += "Aaaaaaaa. ";
  EXPECT_EQ(ends(ten, 2000, 0), (std::vector<std::uint32_t>{10, 20, 30, 40, 50, 60, 70}));
  EXPECT_EQ(ends(ten, 2000, 25), (std::vector<std::uint32_t>{30, 60, 70}));
  EXPECT_EQ(ends(ten, 2000, 1000), (std::vector<std::uint32_t>{70}));
  // Two short sentences, then one of 300 code points: the joined piece ends before it.
  const std::string longOne = "Aaaaaaaa. Bbbbbbbb. C" + std::string(289, 'c') + " end.";
  const std::vector<std::uint32_t> cut = ends(longOne, 240, 100);
  ASSERT_GE(cut.size(), 2u);
  EXPECT_EQ(cut[0], 20u);
  EXPECT_EQ(cut.back(), utf16(longOne).size());
  // The sentence starts and each word's piece stay right.
  const PreparedText tenPrepared = prepareText(utf16(ten), SpeechSettings{});
  const Plan joined = makePlan(tenPrepared, 2000, 25);
  EXPECT_EQ(joined.sentenceStarts.size(), 7u);
  std::vector<std::size_t> pieceOfWord;
  for (std::size_t w = 0; w < tenPrepared.words.size(); ++w) {
    pieceOfWord.push_back(joined.pieceOfWord(tenPrepared, w));
  }
  EXPECT_EQ(pieceOfWord, (std::vector<std::size_t>{0, 0, 0, 1, 1, 1, 2}));
}

// An engine for the voices of the documents below: only its identity and whether it reads voice
// elements itself count.
class NamedEngine final : public Engine {
 public:
  explicit NamedEngine(bool readsVoices) : readsVoices_(readsVoices) {}
  const char* name() const override { return "named"; }
  Status initialize() override { return {}; }
  int sampleRate() const override { return 22050; }
  StatusOr<std::vector<EngineVoice>> listVoices() override { return std::vector<EngineVoice>(); }
  Status synthesize(const VoiceChoice&, const SynthParams&, std::string_view, bool, bool,
                    SynthOutput&) override {
    return {};
  }
  std::string textToPhonemes(const VoiceChoice&, std::string_view, bool, bool,
                             PhonemeNotation) override {
    return {};
  }
  bool readsVoiceElements() const override { return readsVoices_; }

 private:
  bool readsVoices_;
};

struct VoiceCutCase {
  const char* name;
  const char* voice;  // the utterance's: "en", "gb" (espeak-like) or "slt", "awb" (flite-like)
  std::string document;
  // Each part: its voice ("" for the utterance's), its prefix and its input.
  std::vector<std::vector<std::string>> parts;
};

void PrintTo(const VoiceCutCase& c, std::ostream* os) { *os << c.name; }

class VoiceCuts : public ::testing::TestWithParam<VoiceCutCase> {};

TEST_P(VoiceCuts, PartsOfADocumentGoToTheEngineOfTheirVoice) {
  const VoiceCutCase& c = GetParam();
  NamedEngine reads(true), readsNot(false);
  auto voiceNamed = [&](std::string_view name) -> std::optional<VoiceChoice> {
    if (name == "en" || name == "gb") return VoiceChoice{std::string(name), "", &reads};
    if (name == "slt" || name == "awb") return VoiceChoice{std::string(name), "", &readsNot};
    return std::nullopt;
  };
  const PreparedText prepared = prepareText(utf16(c.document), SpeechSettings{});
  Plan plan = makePlan(prepared);
  cutAtVoices(plan, prepared, *voiceNamed(c.voice), voiceNamed);
  std::vector<std::vector<std::string>> parts;
  for (const PlanPiece& p : plan.pieces) {
    const std::string prefix = piecePrefix(prepared, p);
    parts.push_back({p.voice ? p.voice->identifier : "", prefix,
                     prepared.input.substr(p.byteBegin, p.byteEnd - p.byteBegin)});
    EXPECT_EQ(p.prefixCodePoints, prefix.size());
  }
  EXPECT_EQ(parts, c.parts);
  // The parts stand for the whole text, in order.
  ASSERT_FALSE(plan.pieces.empty());
  EXPECT_EQ(plan.pieces.front().original.location, 0u);
  EXPECT_EQ(plan.pieces.back().original.location + plan.pieces.back().original.length,
            c.document.size());
  for (std::size_t i = 1; i < plan.pieces.size(); ++i) {
    EXPECT_GE(plan.pieces[i].cpBegin, plan.pieces[i - 1].cpEnd);
  }
}

// However deep the document, a part begins with the outermost elements open around it, a
// bounded number of them.
TEST(VoiceCutsBound, APartBeginsWithAtMostTheOutermostElements) {
  NamedEngine reads(true), readsNot(false);
  auto voiceNamed = [&](std::string_view name) -> std::optional<VoiceChoice> {
    if (name == "slt") return VoiceChoice{"slt", "", &readsNot};
    return std::nullopt;
  };
  std::string document = "<speak>";
  for (int i = 0; i < 100; ++i) document += "<prosody rate=\"slow\">";
  for (int i = 0; i < 50; ++i) document += "a <voice name=\"slt\">b</voice> ";
  document += "c</speak>";
  const PreparedText prepared = prepareText(utf16(document), SpeechSettings{});
  Plan plan = makePlan(prepared);
  cutAtVoices(plan, prepared, VoiceChoice{"en", "", &reads}, voiceNamed);
  ASSERT_EQ(plan.pieces.size(), 101u);
  EXPECT_LE(prepared.startTags.size(), PreparedText::kMaxContextTags);
  for (std::size_t i = 1; i < plan.pieces.size(); ++i) {
    EXPECT_EQ(plan.pieces[i].prefixTags.size(), PreparedText::kMaxContextTags);
    EXPECT_EQ(plan.pieces[i].voice.has_value(), i % 2 == 1) << i;
  }
  EXPECT_TRUE(piecePrefix(prepared, plan.pieces[1]).starts_with("<speak><prosody rate=\"slow\">"));
}

// The parts of a piece start at the rate the piece starts at, the engine's rate for the elements
// open there; the last part ends as the piece does.
TEST(VoiceCutsOfRequests, APartStartsAtTheRateOfItsPiece) {
  NamedEngine reads(true), readsNot(false);
  auto voiceNamed = [&](std::string_view name) -> std::optional<VoiceChoice> {
    if (name == "slt") return VoiceChoice{"slt", "", &readsNot};
    return std::nullopt;
  };
  const struct {
    std::string document;
    std::vector<float> rates;
    std::vector<bool> pauses;
  } cases[] = {
      {"<speak>one <voice name=\"slt\">two <prosody rate=\"800%\">three</prosody> four</voice> "
       "five</speak>",
       {0, 0, 1400, 175, 175},
       {true, false, false, true, true}},
      {"<speak><prosody rate=\"50%\">one <prosody rate=\"1000%\">two</prosody> three "
       "<voice name=\"slt\">four</voice> five</prosody></speak>",
       {0, 875, 87.5f, 87.5f, 87.5f},
       {false, false, true, true, true}},
      // A fast rate around the whole document: the request begins at the first word.
      {"<speak><prosody rate=\"800%\">one <voice name=\"slt\">two</voice> three</prosody>"
       "</speak>",
       {1400, 1400, 1400},
       {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const PreparedText prepared = prepareText(utf16(c.document), SpeechSettings{});
    Plan plan = makePlan(prepared);
    cutAtVoices(plan, prepared, VoiceChoice{"en", "", &reads}, voiceNamed);
    std::vector<float> rates;
    std::vector<bool> pauses;
    for (const PlanPiece& p : plan.pieces) {
      rates.push_back(p.rateWordsPerMinute);
      pauses.push_back(p.pauseAtEnd);
    }
    EXPECT_EQ(rates, c.rates);
    EXPECT_EQ(pauses, c.pauses);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, VoiceCuts,
    ::testing::Values(
        VoiceCutCase{"AnotherEnginesVoiceInside",
                     "en",
                     "<speak>One. <voice name=\"slt\">Two.</voice> Three.</speak>",
                     {{"", "", "<speak>One. "},
                      {"slt", "<speak>", "Two."},
                      {"", "<speak>", " Three.</speak>"}}},
        VoiceCutCase{"TheReverse",
                     "slt",
                     "<speak>One. <voice name=\"en\">Two.</voice> Three.</speak>",
                     {{"", "", "<speak>One. "},
                      {"en", "<speak>", "Two."},
                      {"", "<speak>", " Three.</speak>"}}},
        // An engine that reads voice elements keeps its own; one that does not hands them on.
        VoiceCutCase{"TheSameEnginesVoice",
                     "en",
                     "<speak>One <voice name=\"gb\">two</voice> three</speak>",
                     {{"", "", "<speak>One <voice name=\"gb\">two</voice> three</speak>"}}},
        VoiceCutCase{"AnotherVoiceOfAnEngineThatDoesNotReadThem",
                     "slt",
                     "<speak>One <voice name=\"awb\">two</voice> three</speak>",
                     {{"", "", "<speak>One "},
                      {"awb", "<speak>", "two"},
                      {"", "<speak>", " three</speak>"}}},
        VoiceCutCase{"AVoiceNoEngineHasOrNoName",
                     "en",
                     "<speak>One <voice name=\"nobody\">two</voice> <voice gender=\"female\">three"
                     "</voice></speak>",
                     {{"", "",
                       "<speak>One <voice name=\"nobody\">two</voice> <voice "
                       "gender=\"female\">three</voice></speak>"}}},
        // The elements open around a part begin it; the voice elements cut at are left out.
        // (The preparation leaves out the ends of prosody that nothing spoken follows.)
        VoiceCutCase{
            "NestedInProsodyAndVoices",
            "en",
            "<speak><prosody rate=\"slow\">A <voice name=\"gb\">b <voice name=\"slt\">c "
            "<voice name=\"en\">d</voice> e</voice> f</voice></prosody></speak>",
            {{"", "", "<speak><prosody rate=\"slow\">A <voice name=\"gb\">b "},
             {"slt", "<speak><prosody rate=\"slow\"><voice name=\"gb\">", "c "},
             {"en", "<speak><prosody rate=\"slow\"><voice name=\"gb\">", "d"},
             {"slt", "<speak><prosody rate=\"slow\"><voice name=\"gb\">", " e"},
             {"", "<speak><prosody rate=\"slow\"><voice name=\"gb\">", " f</voice></speak>"}}},
        // Unclosed, it runs to the end; a part with nothing to say is left out, one with a
        // mark is not.
        VoiceCutCase{"UnclosedAndEmptyParts",
                     "en",
                     "<speak><voice name=\"slt\">All flite. <mark name=\"x\"/>",
                     {{"slt", "<speak>", "All flite. <mark name=\"m0\"/>"}}},
        // A fast rate after the first word is a request, a piece, of its own: each piece is
        // cut, the one that begins inside the voice element in that voice.
        VoiceCutCase{"AFastRateAfterTheVoiceElement",
                     "en",
                     "<speak>one <voice name=\"slt\">two three</voice> four <prosody "
                     "rate=\"800%\">five six</prosody></speak>",
                     {{"", "", "<speak>one "},
                      {"slt", "<speak>", "two three"},
                      {"", "<speak>", " four "},
                      {"", "", "<speak><prosody>five six</speak>"}}},
        VoiceCutCase{"AFastRateInsideIt",
                     "en",
                     "<speak>one <voice name=\"slt\">two <prosody rate=\"800%\">three</prosody> "
                     "four</voice> five</speak>",
                     {{"", "", "<speak>one "},
                      {"slt", "<speak>", "two "},
                      {"slt", "", "<speak><voice name=\"slt\"><prosody>three "},
                      {"slt", "", "<speak><voice name=\"slt\">four"},
                      {"", "<speak>", " five</speak>"}}},
        // A part cut inside a request begins with the elements open there as the request has
        // them: a prosody element open where it began without its rate.
        VoiceCutCase{"AVoiceElementInARequestInsideProsody",
                     "en",
                     "<speak><prosody rate=\"50%\">one <prosody rate=\"1000%\">two</prosody> "
                     "three <voice name=\"slt\">four</voice> five</prosody></speak>",
                     {{"", "", "<speak><prosody rate=\"50%\">one "},
                      {"", "", "<speak><prosody><prosody>two "},
                      {"", "", "<speak><prosody>three "},
                      {"slt", "<speak><prosody>", "four"},
                      {"", "<speak><prosody>", " five</speak>"}}}));

}  // namespace
}  // namespace zqv::engine

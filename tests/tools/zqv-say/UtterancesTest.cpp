// Cutting a long text into utterances.
#include <gtest/gtest.h>

#include "Text.h"
#include "Utterances.h"

namespace zqvsay {

// A long text is cut into utterances only where the synthesizer begins a piece: after a
// sentence's end, never at a line break inside a sentence or after an abbreviation; a text with
// commands or SSML stays whole. The utterances cover the text in order, each starting at the
// byte and UTF-16 unit of the same character.
TEST(Utterances, AreCutOnlyWhereTheSynthesizerBeginsAPiece) {
  std::string noEnd;
  for (int i = 0; i < 1000; ++i) noEnd += "word ";
  // A render joins short sentences into pieces of at least 200 code points: the filler makes a
  // sentence a piece of its own.
  std::string filler;
  for (int i = 0; i < 20; ++i) filler += " and so on";
  const std::string a = "A one" + filler + ". ";  // 207 units each
  const std::string b = "B two" + filler + ". ";
  const std::string c = "C three" + filler + ". ";
  struct Case {
    const char* what;
    std::string text;
    std::size_t maxUnits;
    std::vector<std::uint32_t> unitBegins;
  };
  const Case cases[] = {
      {"short enough", "One. Two. Three. ", 100, {0}},
      {"short sentences are one piece", "A one. B two. C three. ", 10, {0}},
      {"a piece each", a + b + c, 210, {0, 207, 414}},
      {"as many pieces as fit", a + b + c, 414, {0, 414}},
      {"a line break inside a sentence",
       "One two\nthree four" + filler + ". Five six" + filler + ". ",
       8,
       {0, 220}},
      {"a blank line", "No end here" + filler + "\n\nA new start. ", 8, {0, 213}},
      {"an abbreviation", "Mr. smith came" + filler + ". He left. ", 10, {0, 216}},
      {"multibyte text",
       "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 \xCE\xB5\xCE\xAF\xCE\xBD\xCE\xB1\xCE\xB9" +
           filler + ". \xF0\x9F\x98\x80 ok" + filler +
           ". \xE6\x9D\xB1\xE4\xBA\xAC\xE3\x80\x82\xE5\xA4\xA7\xE9\x98\xAA\xE3\x80\x82",
       6,
       {0, 214, 421}},
      {"embedded commands", "[[rate 200]]One. Two. Three. ", 5, {0}},
      {"an SSML document", "<speak>One. Two. Three.</speak>", 5, {0}},
      {"a sentence longer than a piece", noEnd, 100, {0, 2000, 4000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Utf16Positions text(c.text);
    const std::vector<UtteranceSpan> spans = splitIntoUtterances(text, c.maxUnits);
    std::vector<std::uint32_t> begins;
    std::size_t byte = 0;
    for (const UtteranceSpan& span : spans) {
      begins.push_back(span.unitBegin);
      EXPECT_EQ(span.byteBegin, byte);
      EXPECT_EQ(span.byteBegin, text.byteOffsetFloor(span.unitBegin));
      EXPECT_LT(span.byteBegin, span.byteEnd);
      byte = span.byteEnd;
    }
    EXPECT_EQ(byte, c.text.size());
    EXPECT_EQ(begins, c.unitBegins);
  }
}

}  // namespace zqvsay

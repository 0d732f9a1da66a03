#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/text/PreparedText.h"
#include "zqv/captions.h"

namespace {

using zqv::audio::CaptionFormat;
using zqv::audio::captionsText;
using zqv::audio::CaptionWord;

// A cue's text is the UTF-8 of the sentence: pairs of surrogates become one character, a
// surrogate without its partner becomes the replacement mark and takes nothing after it with it,
// and WebVTT's markup characters are escaped.
TEST(Captions, CueTextIsUtf8OfTheSentenceWhateverItsSurrogates) {
  const std::u16string text = u"a\xD83D\xDE00 <b\xD800z c";
  const std::vector<CaptionWord> words = {{0, 3, 0.0, 0}, {4, 4, 0.5, 0}, {9, 1, 1.0, 0}};
  const std::string vtt = captionsText(CaptionFormat::kWebVtt, text, words, 2.0);
  EXPECT_NE(vtt.find("\xF0\x9F\x98\x80"), std::string::npos) << vtt;
  EXPECT_NE(vtt.find("&lt;b\xEF\xBF\xBDz"), std::string::npos) << vtt;
  const std::string srt = captionsText(CaptionFormat::kSubRip, text, words, 2.0);
  EXPECT_NE(srt.find("a\xF0\x9F\x98\x80 <b\xEF\xBF\xBDz c"), std::string::npos) << srt;
}

// A cue shows what is spoken: embedded commands and SSML tags between, before and after words
// are left out (a space where they part words), and SSML entities are shown as the characters
// they stand for. The words are those the synthesizer reports, one sentence per cue.
TEST(Captions, CueTextLeavesOutCommandsAndMarkup) {
  struct Case {
    std::u16string text;
    std::size_t secondSentence;  // the index of the first word of the second sentence
    std::string srt;             // the cues' text lines, joined with "|"
  } cases[] = {
      {u"Hello [[rate 200]]there my [[volm 0.5]]friend[[sync 1]]. How [[slnc 100]]are you?", 4,
       "Hello there my friend.|How are you?"},
      {u"[[pbas 60]]One[[emph +]] two [[cmnt no]]three.", 9, "One two three."},
      {u"[[dlim << >>]]Keep [[brackets]] <<sync 2>>here.", 9, "Keep [[brackets]] here."},
      {u"<speak>Hello <prosody rate=\"150%\">there</prosody> my <break time=\"200ms\"/>"
       u"friend. How &amp; are <emphasis>you</emphasis> caf&#233;?</speak>",
       4, "Hello there my friend.|How & are you caf\xC3\xA9?"},
      {u"Plain <b> &amp; [text]", 9, "Plain <b> &amp; [text]"},
  };
  for (const Case& c : cases) {
    const zqv::engine::PreparedText prepared = zqv::engine::prepareText(c.text, {});
    std::vector<CaptionWord> words;
    for (const auto& w : prepared.words) {
      const int sentence = words.size() >= c.secondSentence ? 1 : 0;
      words.push_back({w.location, w.length, 0.5 * double(words.size()), sentence});
    }
    const std::string srt = captionsText(CaptionFormat::kSubRip, c.text, words, 10.0);
    std::string lines;
    std::size_t at = 0;
    while ((at = srt.find(" --> ", at)) != std::string::npos) {
      const std::size_t begin = srt.find('\n', at) + 1;
      const std::size_t end = srt.find('\n', begin);
      lines += (lines.empty() ? "" : "|") + srt.substr(begin, end - begin);
      at = end;
    }
    EXPECT_EQ(lines, c.srt) << srt;
    // WebVTT shows the same text, escaped, with each word's time.
    const std::string vtt = captionsText(CaptionFormat::kWebVtt, c.text, words, 10.0);
    EXPECT_EQ(vtt.find("[[rate"), std::string::npos) << vtt;
    EXPECT_EQ(vtt.find("&lt;prosody"), std::string::npos) << vtt;
    EXPECT_EQ(vtt.find("&amp;amp;"), std::string::npos) << vtt;
  }
}

}  // namespace

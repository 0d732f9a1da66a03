#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace

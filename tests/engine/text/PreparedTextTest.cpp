#include <gtest/gtest.h>

#include "engine/text/PreparedText.h"

namespace zqv::engine {
namespace {

TEST(PlainText, MapsEveryCodePointToItsUtf16Offset) {
  // "a", a surrogate pair, an unpaired high surrogate, "b".
  std::u16string text =
      u"a\U0001F600\xD800"
      u"b";
  PreparedText p = prepareText(text, {});
  EXPECT_FALSE(p.ssml);
  EXPECT_EQ(p.input,
            "a\xF0\x9F\x98\x80\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(p.inputToOriginal, (std::vector<std::uint32_t>{0, 1, 3, 4, 5}));
}

}  // namespace
}  // namespace zqv::engine

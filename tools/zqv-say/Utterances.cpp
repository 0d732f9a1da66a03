/*
 * Cuts a long text greedily at the synthesizer's piece starts. Limits and cuts are in UTF-16
 * units; Utf16Positions turns each cut into a byte offset. A text within the limit skips the
 * search and gives one span.
 */
#include "Utterances.h"

#include <unicode/unistr.h>

#include <string>

#include "zqv/speech_text.h"

namespace zqvsay {

std::vector<UtteranceSpan> splitIntoUtterances(const Utf16Positions& text, std::size_t maxUnits) {
  const std::size_t length = text.length();
  std::vector<UtteranceSpan> spans;
  std::vector<std::uint32_t> cuts;
  if (length > maxUnits) {
    const icu::UnicodeString units = icu::UnicodeString::fromUTF8(text.text());
    std::vector<std::uint32_t> starts = zqv::speech::pieceStarts(
        std::u16string_view(units.getBuffer(), static_cast<std::size_t>(units.length())));
    starts.push_back(static_cast<std::uint32_t>(length));
    // Each utterance takes as many whole pieces as fit.
    std::uint32_t begin = 0;
    std::uint32_t last = 0;  // the latest piece start after `begin`
    for (const std::uint32_t start : starts) {
      // With maxUnits 10, starts 6 and 9 and the end 14, reaching 14 cuts at 9. If no start lies
      // after `begin`, an overlong piece stays whole.
      if (start - begin > maxUnits && last > begin) {
        cuts.push_back(last);
        begin = last;
      }
      last = start;
    }
  }
  std::uint32_t unit = 0;
  std::size_t byte = 0;
  for (const std::uint32_t cut : cuts) {
    const std::size_t end = text.byteOffsetFloor(cut);
    spans.push_back({byte, end, unit});
    unit = cut;
    byte = end;
  }
  spans.push_back({byte, text.text().size(), unit});
  return spans;
}

}  // namespace zqvsay

// Words of a text, found with ICU's word break iterator. A segment between two word boundaries
// is a spoken word when it holds a letter, a number or a symbol (general categories L, N and S;
// emoji are symbols). Segments of spaces, punctuation, marks or control characters alone are
// not words: the engine does not say them as words of their own.
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <memory>
#include <string>

#include "engine/text/EngineInput.h"
#include "internal/Console.h"

namespace zqv::engine::text {

bool isSpoken(std::u16string_view segment) {
  constexpr std::uint32_t kSpoken = U_GC_L_MASK | U_GC_N_MASK | U_GC_S_MASK;
  for (std::size_t i = 0; i < segment.size();) {
    UChar32 c = 0;
    U16_NEXT(segment.data(), i, segment.size(), c);
    if (U_GET_GC_MASK(c) & kSpoken) return true;
  }
  return false;
}

namespace {

struct BreakCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

}  // namespace

void findWords(std::u16string_view text, std::vector<TextRange>& words) {
  if (text.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UBreakIterator, BreakCloser> it(
      ubrk_open(UBRK_WORD, "", text.data(), static_cast<std::int32_t>(text.size()), &status));
  if (U_FAILURE(status)) {
    // Without ICU's break rules (its data is part of the installation) no word can be told.
    platform::consoleWriteLine(
        platform::ConsoleKind::kLog,
        std::string("Text preparation: no word break iterator: ") + u_errorName(status));
    return;
  }
  std::int32_t start = ubrk_first(it.get());
  for (std::int32_t end = ubrk_next(it.get()); end != UBRK_DONE;
       start = end, end = ubrk_next(it.get())) {
    auto segment =
        text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    if (isSpoken(segment)) {
      words.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)});
    }
  }
}

}  // namespace zqv::engine::text

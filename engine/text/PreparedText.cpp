// Text preparation for the espeak-ng engine.
//
// COMMANDS_DOC_PLACEHOLDER
#include "engine/text/PreparedText.h"

#include <algorithm>

#include "engine/text/EngineInput.h"

namespace zqv::engine {
namespace {

using text::EngineInput;

// The words come from the original text, not from the engine input, so their ranges can be
// compared with what originalOffset answers.
PreparedText preparePlain(std::u16string_view original) {
  PreparedText prepared;
  EngineInput input(false);
  input.appendTextRun(original, 0);
  input.finish(static_cast<std::uint32_t>(original.size()), prepared.input,
               prepared.inputToOriginal);
  text::findWords(original, prepared.words);
  return prepared;
}

}  // namespace

PreparedText prepareText(std::u16string_view text, const SpeechSettings& settings) {
  (void)settings;
  return preparePlain(text);
}

// Engine positions count from 1; 0 is treated like 1, and a position past the end gives the last
// entry.
std::uint32_t originalOffset(const PreparedText& prepared, std::uint32_t enginePosition) {
  const auto& map = prepared.inputToOriginal;
  if (map.empty()) return 0;
  std::size_t index = enginePosition == 0 ? 0 : enginePosition - 1;
  return map[std::min(index, map.size() - 1)];
}

// Answers the indexes of the words an event reaches and moves nextWord past them, so each word is
// answered once and words the engine skipped are caught up.
std::vector<std::size_t> wordsDue(const PreparedText& prepared, std::uint32_t enginePosition,
                                  std::uint32_t engineLength, std::size_t& nextWord) {
  std::vector<std::size_t> due;
  const auto& words = prepared.words;
  if (nextWord >= words.size()) return due;
  std::uint32_t start = originalOffset(prepared, enginePosition);
  // A split or repeated event starts inside the word answered last: it answers nothing.
  if (nextWord > 0) {
    const TextRange& last = words[nextWord - 1];
    if (start >= last.location && start < last.location + last.length) return due;
  }
  // The sum is made in 64 bits so that a large length cannot wrap around.
  std::uint64_t endPosition =
      std::uint64_t(enginePosition == 0 ? 1 : enginePosition) + engineLength;
  std::uint32_t end = originalOffset(
      prepared, static_cast<std::uint32_t>(std::min<std::uint64_t>(endPosition, UINT32_MAX)));
  // An event with no length still reaches the word at its start: with start and end both 4, end
  // becomes 5 and a word at 4 is due.
  end = std::max(end, start + 1);
  while (nextWord < words.size() && words[nextWord].location < end) due.push_back(nextWord++);
  return due;
}

}  // namespace zqv::engine

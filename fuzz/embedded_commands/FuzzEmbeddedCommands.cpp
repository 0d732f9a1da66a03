// Prepares arbitrary UTF-16 text (the input's bytes in pairs) and replays word events over every
// position of the engine input, checking what the engine and the event delivery rely on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/text/PreparedText.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

std::size_t codePoints(const std::string& utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zqv::engine;
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  SpeechSettings settings;
  PreparedText p = prepareText(text, settings);

  const auto length = static_cast<std::uint32_t>(text.size());
  check(p.inputToOriginal.size() == codePoints(p.input) + 1);
  check(p.inputToOriginal.back() == length);
  check(p.input.find('\0') == std::string::npos);
  for (std::size_t i = 0; i < p.inputToOriginal.size(); ++i) {
    check(p.inputToOriginal[i] <= length);
    if (i > 0) check(p.inputToOriginal[i] >= p.inputToOriginal[i - 1]);
  }
  std::uint32_t end = 0;
  for (const TextRange& w : p.words) {
    check(w.length > 0 && w.location >= end && w.location + w.length <= length);
    end = w.location + w.length;
  }
  for (const auto& e : p.errors) check(e.originalIndex <= length);
  for (const auto& s : p.syncs) check(s.originalIndex < length && !s.markName.empty());
  // A word never covers a command: neither a sync command nor the block of a faulty one.
  auto covered = [&](std::uint32_t at) {
    for (const TextRange& w : p.words) {
      if (at >= w.location && at < w.location + w.length) return true;
    }
    return false;
  };
  for (const auto& e : p.errors) check(!covered(e.originalIndex));
  for (const auto& s : p.syncs) check(!covered(s.originalIndex));

  // Every position once, with a length from the data, and each sync as the position reaches it:
  // each word is answered once, in order, and every word before a sync by the time it comes.
  std::size_t next = 0;
  std::size_t answered = 0;
  std::size_t nextSync = 0;
  auto positions = static_cast<std::uint32_t>(p.inputToOriginal.size());
  for (std::uint32_t pos = 1; pos <= positions; ++pos) {
    std::uint32_t len = size ? data[pos % size] % 8 : 0;
    for (; nextSync < p.syncs.size() && p.syncs[nextSync].originalIndex <= originalOffset(p, pos);
         ++nextSync) {
      const std::uint32_t at = p.syncs[nextSync].originalIndex;
      for (std::size_t w : wordsBefore(p, at, next)) check(w == answered++);
      check(next == p.words.size() || p.words[next].location >= at);
    }
    for (std::size_t w : wordsDue(p, pos, len, next)) check(w == answered++);
  }
  for (std::size_t w : wordsDue(p, positions, 0, next)) check(w == answered++);
  check(answered == p.words.size());
  return 0;
}

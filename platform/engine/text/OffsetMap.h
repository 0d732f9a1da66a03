// A non-decreasing list of text offsets, one for each code point of an engine input, kept as
// runs in which each entry is one more than the one before. A text's own characters advance its
// UTF-16 offset by one each, so the map of a long plain text is a run or a few (one more for
// each character outside the Basic Multilingual Plane, and for markup between runs of text)
// rather than four bytes a code point. Should runs ever take more room than the entries
// themselves (text made mostly of such characters), the entries are kept as they are instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zqv/export.h"

namespace zqv::engine {

class ZQV_PLATFORM_API OffsetMap {
 public:
  // Appends `value`, which is not less than the last entry.
  void push_back(std::uint32_t value);
  // Appends `count` entries of `value`.
  void append(std::size_t count, std::uint32_t value);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint32_t operator[](std::size_t index) const;
  std::uint32_t back() const { return last_; }
  // The first index whose entry is at least `value` (size() when none is), as std::lower_bound
  // over the entries answers.
  std::size_t lowerBound(std::uint32_t value) const;
  // Every entry, in order.
  std::vector<std::uint32_t> values() const;

 private:
  // Entries [index, the next run's index) are value, value + 1, ...
  struct Run {
    std::uint32_t index = 0;
    std::uint32_t value = 0;
  };
  std::uint32_t runEnd(std::size_t run) const;
  std::vector<Run> runs_;
  std::vector<std::uint32_t> entries_;  // in place of runs_, once they grew too many
  bool dense_ = false;
  std::size_t size_ = 0;
  std::uint32_t last_ = 0;
};

}  // namespace zqv::engine

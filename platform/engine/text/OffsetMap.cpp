/*
 * Stores a long list of offsets compactly as runs in which the value rises by one per entry, and
 * turns into a plain array once runs would take more memory. Entries 5, 6, 7, 7, 7, 8 become the
 * runs (index 0, value 5), (3, 7) and (4, 7). Lookups search the runs by index or by value, the
 * latter relying on entries that never decrease.
 */
#include "engine/text/OffsetMap.h"

#include <algorithm>

namespace zqv::engine {

void OffsetMap::push_back(std::uint32_t value) {
  if (dense_) {
    entries_.push_back(value);
  } else if (size_ == 0 || value != last_ + 1) {
    runs_.push_back({std::uint32_t(size_), value});
    // Runs of a single entry each would take twice the room of the entries.
    if (runs_.size() > 64 && runs_.size() * sizeof(Run) > (size_ + 1) * sizeof(std::uint32_t)) {
      // The new run is already in runs_ but size_ is not yet raised, so values() sees that run as
      // empty and gives just the earlier entries. dense_ must still be false here.
      entries_ = values();
      entries_.push_back(value);
      runs_ = {};
      dense_ = true;
    }
  }
  ++size_;
  last_ = value;
}

void OffsetMap::append(std::size_t count, std::uint32_t value) {
  // Repeated values never extend a run, so long markup is what drives the map towards the array.
  for (std::size_t i = 0; i < count; ++i) push_back(value);
}

std::uint32_t OffsetMap::runEnd(std::size_t run) const {
  return run + 1 < runs_.size() ? runs_[run + 1].index : std::uint32_t(size_);
}

std::uint32_t OffsetMap::operator[](std::size_t index) const {
  if (dense_) return entries_[index];
  auto it = std::upper_bound(runs_.begin(), runs_.end(), index,
                             [](std::size_t i, const Run& run) { return i < run.index; });
  // The first run starts at index 0, so a run precedes `it` whenever the map is not empty; index
  // must be below the size.
  const Run& run = *(it - 1);
  return run.value + std::uint32_t(index - run.index);
}

std::size_t OffsetMap::lowerBound(std::uint32_t value) const {
  if (dense_)
    return std::size_t(std::lower_bound(entries_.begin(), entries_.end(), value) -
                       entries_.begin());
  // The first run whose last entry reaches `value`; the entries only grow, so do the runs' last.
  std::size_t low = 0;
  std::size_t high = runs_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    const std::uint32_t lastOfRun = runs_[mid].value + (runEnd(mid) - runs_[mid].index - 1);
    if (lastOfRun < value) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == runs_.size()) return size_;
  const Run& run = runs_[low];
  // In the example above, 8 is first reached by run (4, 7), giving 4 + (8 - 7) = 5. A value
  // skipped between runs gives the start of the later run.
  return run.value >= value ? run.index : run.index + (value - run.value);
}

std::vector<std::uint32_t> OffsetMap::values() const {
  if (dense_) return entries_;
  std::vector<std::uint32_t> out;
  out.reserve(size_);
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    const std::uint32_t end = runEnd(r);
    for (std::uint32_t i = runs_[r].index; i < end; ++i)
      out.push_back(runs_[r].value + (i - runs_[r].index));
  }
  return out;
}

}  // namespace zqv::engine

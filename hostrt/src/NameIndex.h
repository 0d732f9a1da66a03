// An index of method rows by name, letter case ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Declarations.h"

namespace zqv::host::detail {

// The rows of a method table by name, letter case ignored: an open-addressing table that a call
// probes with the name it is given, without copying or lower-casing it.
class NameIndex {
 public:
  void add(std::string_view name, std::size_t row) {
    if (std::uint32_t group = groupOf(name)) {
      groups_[group - 1].rows.push_back(row);
      return;
    }
    groups_.push_back(Group{std::string(name), {row}});
    rebuild();
  }
  // The rows named `name`, in table order; null when none is.
  const std::vector<std::size_t>* find(std::string_view name) const {
    const std::uint32_t group = groupOf(name);
    return group != 0 ? &groups_[group - 1].rows : nullptr;
  }

 private:
  struct Group {
    std::string name;
    std::vector<std::size_t> rows;
  };
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t group = 0;  // index + 1; 0 for a free slot
  };
  // The index + 1 of the group named `name`, or 0.
  std::uint32_t groupOf(std::string_view name) const {
    if (slots_.empty()) return 0;
    const std::uint32_t hash = hashOf(name);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.group == 0) return 0;
      if (slot.hash == hash && sameName(groups_[slot.group - 1].name, name)) return slot.group;
    }
  }
  static std::uint32_t hashOf(std::string_view name) {
    std::uint32_t h = 2166136261u;
    for (char c : name) {
      h ^= static_cast<unsigned char>(foldCase(c));
      h *= 16777619u;
    }
    return h;
  }
  void rebuild() {
    std::size_t capacity = 8;
    while (capacity < groups_.size() * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const std::uint32_t hash = hashOf(groups_[g].name);
      std::size_t i = hash & (capacity - 1);
      while (slots_[i].group != 0) i = (i + 1) & (capacity - 1);
      slots_[i] = Slot{hash, static_cast<std::uint32_t>(g + 1)};
    }
  }
  std::vector<Group> groups_;
  std::vector<Slot> slots_;
};

}  // namespace zqv::host::detail

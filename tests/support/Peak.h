// The largest value a figure takes while something runs: sampled every millisecond on a thread
// of its own (for example the workers of the engine pool during a render).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace zqv::test {

class Peak {
 public:
  explicit Peak(std::function<std::size_t()> sample)
      : sampler_([this, sample = std::move(sample)] {
          while (!over_) {
            most_ = std::max(most_.load(), sample());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~Peak() { stop(); }
  Peak(const Peak&) = delete;
  Peak& operator=(const Peak&) = delete;

  // Stops sampling: the largest value sampled.
  std::size_t stop() {
    over_ = true;
    if (sampler_.joinable()) sampler_.join();
    return most_;
  }

 private:
  std::atomic<bool> over_{false};
  std::atomic<std::size_t> most_{0};
  std::thread sampler_;
};

}  // namespace zqv::test

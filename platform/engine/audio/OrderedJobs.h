// A small pool of threads for encoders that cut a stream into segments: jobs run on up to a
// given number of threads, started only as jobs wait for one, and are taken back in the order
// they were given, so that the encoded segments join in the order of the stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/ThreadSafety.h"
#include "zqv/export.h"

namespace zqv::audio {

class ZQV_PLATFORM_API OrderedJobs {
 public:
  explicit OrderedJobs(std::size_t maxThreads);
  ~OrderedJobs();  // waits for the jobs under way; jobs not started are dropped
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;

  // Queues `job`. Where no thread can be started, the threads there are take it; with none at
  // all, it runs here, at once.
  void submit(std::function<void()> job);
  // Jobs given and not yet taken back.
  std::size_t pending() const;
  // Takes back the oldest job: true once it is done, after waiting for it when `wait` is set;
  // false when it is not done (or nothing is pending).
  bool takeOldest(bool wait);

 private:
  struct Entry {
    std::function<void()> job;
    bool started = false;
    bool done = false;
  };
  void loop();

  const std::size_t maxThreads_;
  mutable Mutex mutex_;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  std::deque<std::shared_ptr<Entry>> entries_ ZQV_GUARDED_BY(mutex_);
  std::size_t idle_ ZQV_GUARDED_BY(mutex_) = 0;
  bool stopping_ ZQV_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;  // touched by the submitting thread only
};

}  // namespace zqv::audio

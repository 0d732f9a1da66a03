/*
 * Runs jobs on a few threads and gives them back in the order of submission. submit() queues an
 * entry, loop() starts the oldest one not yet started, and takeOldest() removes only from the
 * front, so a job finished early waits for those before it. The entries' flags change under
 * mutex_, while the jobs themselves run without it.
 */
#include "engine/audio/OrderedJobs.h"

#include "internal/Threads.h"

namespace zqv::audio {

OrderedJobs::OrderedJobs(std::size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

OrderedJobs::~OrderedJobs() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  workCv_.notify_all();
  // Joined without the lock, which loop() needs in order to see stopping_ and return.
  for (std::thread& thread : threads_) thread.join();
}

void OrderedJobs::submit(std::function<void()> job) {
  auto entry = std::make_shared<Entry>();
  entry->job = std::move(job);
  bool wantThread = false;
  {
    MutexLock lock(mutex_);
    entries_.push_back(entry);
    wantThread = idle_ == 0 && threads_.size() < maxThreads_;
    if (!wantThread) {
      // If no thread is waiting, the notice is not missed: loop() looks through the entries again
      // before it waits.
      workCv_.notify_one();
      return;
    }
  }
  std::thread thread;
  if (platform::startThread(
          "an encoder thread", [this] { loop(); }, &thread)
          .ok()) {
    threads_.push_back(std::move(thread));
    return;
  }
  if (!threads_.empty()) {
    workCv_.notify_one();  // the threads there are take it
    return;
  }
  // No thread at all: the job is done on this one.
  {
    MutexLock lock(mutex_);
    entry->started = true;
  }
  entry->job();
  MutexLock lock(mutex_);
  entry->done = true;
}

std::size_t OrderedJobs::pending() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

bool OrderedJobs::takeOldest(bool wait) {
  UniqueLock lock(mutex_);
  if (entries_.empty()) return false;
  const std::shared_ptr<Entry> oldest = entries_.front();
  while (wait && !oldest->done) doneCv_.wait(lock.native());
  if (!oldest->done) return false;
  entries_.pop_front();
  return true;
}

void OrderedJobs::loop() {
  UniqueLock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    std::shared_ptr<Entry> next;
    for (const std::shared_ptr<Entry>& entry : entries_) {
      if (!entry->started) {
        next = entry;
        break;
      }
    }
    if (next == nullptr) {
      ++idle_;
      workCv_.wait(lock.native());
      --idle_;
      // A wakeup promises nothing, so stopping_ and the entries are checked afresh.
      continue;
    }
    next->started = true;
    lock.unlock();
    next->job();
    lock.lock();
    next->done = true;
    doneCv_.notify_all();
  }
}

}  // namespace zqv::audio

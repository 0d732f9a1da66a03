#include "engine/core/PiecesAhead.h"

#include <condition_variable>
#include <deque>
#include <new>

#include "internal/ThreadSafety.h"
#include "internal/Threads.h"

namespace zqv::engine {
namespace {

bool sameParams(const SynthParams& a, const SynthParams& b) {
  return a.rateWordsPerMinute == b.rateWordsPerMinute && a.volumePercent == b.volumePercent &&
         a.pitch == b.pitch && a.pitchRange == b.pitchRange &&
         a.startsUtterance == b.startsUtterance && a.pauseAtEnd == b.pauseAtEnd;
}

// The threads that synthesise pieces ahead: as many as the engine synthesises pieces at once,
// started when first needed and kept for the life of the process. Jobs run in the order they
// were given.
class AheadThreads {
 public:
  // False when there is no thread to run `job`: none was running and none could be started.
  // With fewer threads than asked for, the jobs wait for those there are.
  bool run(std::function<void()> job, std::size_t atOnce) {
    MutexLock lock(mutex_);
    atOnce_ = atOnce;
    // A thread for each job that no idle thread will take: jobs given at once start at once,
    // not one after another as each new thread gets going.
    if (jobs_.size() >= idle_ && threads_ < atOnce) {
      // The new thread waits for the lock held here, so it is counted before it looks.
      const Status started =
          platform::startDetachedThread("a thread that synthesises ahead", [this] { loop(); });
      if (started.ok()) {
        ++threads_;
        ++idle_;
      } else if (threads_ == 0) {
        return false;
      }
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

  // Waits until no job is queued or running.
  void waitIdle() {
    UniqueLock lock(mutex_);
    while (!jobs_.empty() || idle_ != threads_) idleCv_.wait(lock.native());
  }

 private:
  void loop() {
    UniqueLock lock(mutex_);
    for (;;) {
      while (jobs_.empty()) cv_.wait(lock.native());
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      job();
      lock.lock();
      // Fewer workers than threads, while the limits keep the pool small: the thread ends,
      // leaving its place in the user's processes to the workers' own.
      const bool surplus = threads_ > atOnce_;
      if (surplus) {
        --threads_;
      } else {
        ++idle_;
      }
      if (jobs_.empty() && idle_ == threads_) idleCv_.notify_all();
      if (surplus) return;
    }
  }

  Mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;  // when the last job running ends and none is queued
  std::deque<std::function<void()>> jobs_ ZQV_GUARDED_BY(mutex_);
  std::size_t threads_ ZQV_GUARDED_BY(mutex_) = 0;
  std::size_t idle_ ZQV_GUARDED_BY(mutex_) = 0;
  // As many as the engine of the last job given synthesises at once now.
  std::size_t atOnce_ ZQV_GUARDED_BY(mutex_) = 1;
};

AheadThreads& aheadThreads() {
  // Never destroyed: its threads live as long as the process.
  static auto* threads = new AheadThreads;
  return *threads;
}

}  // namespace

bool RecordedPiece::samples(const std::int16_t* samples, std::size_t frames) {
  if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) return false;
  // The run is kept before the item that names it: where memory runs out in between, no item
  // names a run that is not there.
  runs_.emplace_back(samples, samples + frames);
  items_.push_back({false, runs_.size() - 1});
  frames_ += frames;
  return true;
}

bool RecordedPiece::event(const SynthEvent& event) {
  if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) return false;
  events_.push_back(event);
  items_.push_back({true, events_.size() - 1});
  return true;
}

void RecordedPiece::replay(SynthOutput& out) const {
  for (const Item& item : items_) {
    const bool go = item.isEvent ? out.event(events_[item.index])
                                 : out.samples(runs_[item.index].data(), runs_[item.index].size());
    if (!go) return;
  }
}

PiecesAhead::~PiecesAhead() { clear(); }

void PiecesAhead::request(std::size_t index, std::string input, std::uint32_t codePoints,
                          const SynthParams& params) {
  auto found = tasks_.find(index);
  if (found != tasks_.end()) {
    if (sameParams(found->second->params, params)) return;
    found->second->cancelled = true;
    tasks_.erase(found);
  }
  auto task = std::make_shared<Task>();
  task->params = params;
  task->input = std::move(input);
  task->codePoints = codePoints;
  tasks_.emplace(index, task);
  Engine* engine = engine_;
  VoiceChoice voice = voice_;
  const bool phonemes = phonemes_;
  std::function<void()> onReady = onReady_;
  std::shared_ptr<std::atomic<std::uint64_t>> done = done_;
  // Without a thread to make it, the piece is not asked for: the writer makes it in place.
  auto make = [task, engine, voice, phonemes, onReady, done] {
    std::unique_ptr<RecordedPiece> record;
    try {
      record = std::make_unique<RecordedPiece>();
      if (!task->cancelled) {
        record->cancelled = &task->cancelled;
        record->status =
            engine->synthesize(voice, task->params, task->input, false, phonemes, *record);
        record->cancelled = nullptr;
      }
    } catch (const std::bad_alloc&) {
      // Out of memory for the record: the piece is done without one, and the writer makes it in
      // place, which holds only a chunk at a time.
      record.reset();
    }
    task->record = std::move(record);
    task->done.store(true, std::memory_order_release);
    done->fetch_add(1, std::memory_order_acq_rel);
    if (!task->cancelled) onReady();
  };
  const bool queued = aheadThreads().run(std::move(make), engine->piecesAtOnce());
  if (!queued) tasks_.erase(index);
}

bool PiecesAhead::requested(std::size_t index) const { return tasks_.count(index) != 0; }

bool PiecesAhead::ready(std::size_t index) const {
  auto found = tasks_.find(index);
  return found != tasks_.end() && found->second->done.load(std::memory_order_acquire);
}

std::unique_ptr<RecordedPiece> PiecesAhead::take(std::size_t index, const SynthParams& params) {
  std::unique_ptr<RecordedPiece> record;
  auto found = tasks_.find(index);
  if (found != tasks_.end() && found->second->done.load(std::memory_order_acquire) &&
      sameParams(found->second->params, params)) {
    record = std::move(found->second->record);
  }
  // What was asked for up to this piece and not used (made with other settings, or not done
  // yet: the piece is made in place) would only hold memory and workers, and room ahead.
  for (auto it = tasks_.begin(); it != tasks_.end() && it->first <= index;) {
    it->second->cancelled = true;
    it = tasks_.erase(it);
  }
  return record;
}

std::size_t PiecesAhead::piecesInFlight() const {
  std::size_t count = 0;
  for (const auto& [index, task] : tasks_) count += !task->done.load(std::memory_order_acquire);
  return count;
}

std::uint32_t PiecesAhead::codePointsInFlight() const {
  std::uint32_t sum = 0;
  for (const auto& [index, task] : tasks_) {
    if (!task->done.load(std::memory_order_acquire)) sum += task->codePoints;
  }
  return sum;
}

std::size_t PiecesAhead::bytesDone() const {
  std::size_t sum = 0;
  for (const auto& [index, task] : tasks_) {
    if (task->done.load(std::memory_order_acquire) && task->record) sum += task->record->bytes();
  }
  return sum;
}

void PiecesAhead::clear() {
  for (auto& [index, task] : tasks_) task->cancelled = true;
  tasks_.clear();
}

void waitForPiecesAhead() { aheadThreads().waitIdle(); }

bool piecesAheadPossible(const Engine* engine) {
  return engine != nullptr && engine->concurrent() && engine->piecesAtOnce() > 1;
}

}  // namespace zqv::engine

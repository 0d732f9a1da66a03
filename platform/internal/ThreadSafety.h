// Clang's thread-safety analysis: which mutex guards which member, and which functions expect
// it held. The macros expand to nothing for other compilers; clang builds check them with
// -Wthread-safety. std::mutex carries no such annotations, so guarded state uses zqv::Mutex and
// its scoped locks.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZQV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZQV_THREAD_ANNOTATION(x)
#endif

#define ZQV_CAPABILITY(name) ZQV_THREAD_ANNOTATION(capability(name))
#define ZQV_SCOPED_CAPABILITY ZQV_THREAD_ANNOTATION(scoped_lockable)
#define ZQV_GUARDED_BY(mutex) ZQV_THREAD_ANNOTATION(guarded_by(mutex))
#define ZQV_PT_GUARDED_BY(mutex) ZQV_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define ZQV_REQUIRES(...) ZQV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZQV_ACQUIRE(...) ZQV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZQV_RELEASE(...) ZQV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZQV_EXCLUDES(...) ZQV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZQV_RETURN_CAPABILITY(x) ZQV_THREAD_ANNOTATION(lock_returned(x))
#define ZQV_NO_THREAD_SAFETY_ANALYSIS ZQV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zqv {

// A std::mutex that the analysis knows as a capability.
class ZQV_CAPABILITY("mutex") Mutex {
 public:
  void lock() ZQV_ACQUIRE() { mutex_.lock(); }
  void unlock() ZQV_RELEASE() { mutex_.unlock(); }
  // For condition variables, through UniqueLock only.
  std::mutex& native() ZQV_RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, like std::lock_guard.
class ZQV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ZQV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() ZQV_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a Mutex for its scope, like std::unique_lock: it can be let go early, and a condition
// variable waits on it through native(). (A wait gives the mutex up and takes it again before
// it returns, so for the analysis the mutex stays held.)
class ZQV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ZQV_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~UniqueLock() ZQV_RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ZQV_ACQUIRE() { lock_.lock(); }
  void unlock() ZQV_RELEASE() { lock_.unlock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace zqv

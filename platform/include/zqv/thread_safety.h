// Clang's thread-safety analysis: which mutex guards which member, and which functions expect
// it held. The macros expand to nothing for other compilers; clang builds check them with
// -Wthread-safety. The standard mutexes carry no such annotations, so every mutex of the
// platform, the host runtime and the programs is a zqv::Mutex (or RecursiveMutex, SharedMutex)
// held through the scoped locks below. Header-only; installed, since the speech client's
// header, which host programs include, keeps its state under a zqv::Mutex.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
#define ZQV_REQUIRES_SHARED(...) ZQV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ZQV_ACQUIRE(...) ZQV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZQV_ACQUIRE_SHARED(...) ZQV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZQV_RELEASE(...) ZQV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZQV_RELEASE_SHARED(...) ZQV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZQV_ASSERT_CAPABILITY(x) ZQV_THREAD_ANNOTATION(assert_capability(x))
#define ZQV_EXCLUDES(...) ZQV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZQV_RETURN_CAPABILITY(x) ZQV_THREAD_ANNOTATION(lock_returned(x))
#define ZQV_NO_THREAD_SAFETY_ANALYSIS ZQV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zqv {

// A std::mutex that the analysis knows as a capability.
class ZQV_CAPABILITY("mutex") Mutex {
 public:
  void lock() ZQV_ACQUIRE() { mutex_.lock(); }
  void unlock() ZQV_RELEASE() { mutex_.unlock(); }
  // Tells the analysis that this mutex is held, where it is held under another name (a lock
  // taken through one path to an object, its state reached through another). Checks nothing.
  void assertHeld() const ZQV_ASSERT_CAPABILITY(this) {}
  // For condition variables, through UniqueLock only.
  std::mutex& native() ZQV_RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

// A std::recursive_mutex that the analysis knows as a capability: the thread that holds it may
// take it again. (The analysis itself does not follow the nesting: a function that may be
// entered with it held takes it through a lock of its own and says nothing about it.)
class ZQV_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ZQV_ACQUIRE() { mutex_.lock(); }
  void unlock() ZQV_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// A std::shared_mutex that the analysis knows as a capability: held by one writer, or shared
// by readers.
class ZQV_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ZQV_ACQUIRE() { mutex_.lock(); }
  void unlock() ZQV_RELEASE() { mutex_.unlock(); }
  void lock_shared() ZQV_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() ZQV_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a Mutex, RecursiveMutex or SharedMutex (as its writer) for its scope, like
// std::lock_guard.
template <class M>
class ZQV_SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(M& mutex) ZQV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~BasicMutexLock() ZQV_RELEASE() { mutex_.unlock(); }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

 private:
  M& mutex_;
};
using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;
using WriterLock = BasicMutexLock<SharedMutex>;

// Shares a SharedMutex with other readers for its scope, like std::shared_lock.
class ZQV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ZQV_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~ReaderLock() ZQV_RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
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

// A std::mutex the thread-safety analysis knows (ThreadAnnotations.h), with
// the two guards the code uses:
//
//   korv::foundation::Mutex mutex_;
//   std::string name_ KORV_GUARDED_BY(mutex_);
//
//   { korv::foundation::MutexLock lock(mutex_); name_ = "x"; }
//
//   korv::foundation::UniqueLock lock(mutex_);     // for a condition variable
//   room_.wait(lock.native(), [&]() KORV_REQUIRES(mutex_) { return ready_; });
//
// std::lock_guard and std::unique_lock carry no attributes in libstdc++,
// so the analysis would not see them take the lock; these do. Both cost
// what the std guards cost.
//
// Thread safety: a lock.
#pragma once

#include <mutex>

#include "platform/foundation/ThreadAnnotations.h"

namespace korv::foundation {

class KORV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KORV_ACQUIRE() { mutex_.lock(); }
  void unlock() KORV_RELEASE() { mutex_.unlock(); }
  bool try_lock() KORV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // For the analysis only: states that the calling thread holds the lock
  // (where a wait's predicate or a callback runs under it).
  void assertHeld() const KORV_ASSERT_CAPABILITY(this) {}

  // The std::mutex, for waits that take a std::unique_lock<std::mutex>.
  std::mutex& native() KORV_RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds `mutex` for its scope (std::lock_guard).
class KORV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KORV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() KORV_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds `mutex` for its scope, may let it go and take it again, and lends
// itself to condition variables and korv::Clock waits (native()).
class KORV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) KORV_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~UniqueLock() KORV_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() KORV_ACQUIRE() { lock_.lock(); }
  void unlock() KORV_RELEASE() { lock_.unlock(); }

  // The std::unique_lock a wait takes. A wait lets the lock go and takes it
  // again before it returns, so for the analysis it is held throughout.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace korv::foundation

// Clang's thread-safety attributes, so that "guarded by mutex_" is checked
// by the compiler (-Wthread-safety) rather than only written in a comment.
//
//   korv::foundation::Mutex mutex_;
//   int count_ KORV_GUARDED_BY(mutex_);
//   void bumpLocked() KORV_REQUIRES(mutex_);
//
// The names follow clang's documentation of the analysis; on other
// compilers (GCC builds the product) they expand to nothing.
#pragma once

#if defined(__clang__)
#define KORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability named `x` in the messages).
#define KORV_CAPABILITY(x) KORV_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime (a scoped guard).
#define KORV_SCOPED_CAPABILITY KORV_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with `x` held.
#define KORV_GUARDED_BY(x) KORV_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with `x` held.
#define KORV_PT_GUARDED_BY(x) KORV_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before / after the ones named.
#define KORV_ACQUIRED_BEFORE(...) KORV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KORV_ACQUIRED_AFTER(...) KORV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function called with the locks held (and returning with them held).
#define KORV_REQUIRES(...) KORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes / lets go of the locks.
#define KORV_ACQUIRE(...) KORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KORV_RELEASE(...) KORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KORV_TRY_ACQUIRE(...) KORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function called without the locks held (it takes them itself).
#define KORV_EXCLUDES(...) KORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function returning a reference to the lock named.
#define KORV_RETURN_CAPABILITY(x) KORV_THREAD_ANNOTATION(lock_returned(x))
// Tells the analysis that the lock is held here (checked by the caller's
// own reasoning, stated beside it).
#define KORV_ASSERT_CAPABILITY(x) KORV_THREAD_ANNOTATION(assert_capability(x))
// Leaves a function out of the analysis; say why beside it.
#define KORV_NO_THREAD_SAFETY_ANALYSIS KORV_THREAD_ANNOTATION(no_thread_safety_analysis)

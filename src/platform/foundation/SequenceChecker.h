// A check that code the headers call single-threaded really runs on one
// thread at a time: "main thread only" as a fact rather than a promise.
//
//   class Relay {
//     void run() {
//       KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(mainSequence_);
//       ...
//     }
//     KORV_SEQUENCE_CHECKER(mainSequence_);
//   };
//
// A checker binds to the first thread that passes a check and fails every
// check made on another thread after that. State that is handed from
// thread to thread with a happens-before edge of its own (a read turn that
// epoll gives to one thread at a time, a monitor thread started again)
// detaches the checker where the hand-off is made; the next thread to check
// binds it.
//
// The checks run where assertions do (CMAKE_BUILD_TYPE Debug: the sanitizer
// presets). A failed check prints where it failed on standard error and
// aborts. In a release build (NDEBUG) the macros expand to nothing and the
// checker takes no storage.
//
// Thread safety: check and detach from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace korv::foundation {

// The check itself, in every build (the macros below use it only where
// assertions run).
class SequenceChecker {
 public:
  SequenceChecker() = default;
  SequenceChecker(const SequenceChecker&) = delete;
  SequenceChecker& operator=(const SequenceChecker&) = delete;

  // True on the bound thread; the first call after construction or
  // detach() binds the calling thread and is true.
  bool calledOnValidSequence() const {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id bound{};
    if (owner_.compare_exchange_strong(bound, self, std::memory_order_acq_rel)) return true;
    return bound == self;
  }
  // Unbinds: the next thread to check takes the checker over.
  void detach() { owner_.store(std::thread::id{}, std::memory_order_release); }

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

// Prints the failure and aborts; for the macro below.
[[noreturn]] inline void sequenceCheckFailed(const char* checker, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: sequence check failed: %s used on a second thread\n", file, line,
               checker);
  std::fflush(stderr);
  std::abort();
}

}  // namespace korv::foundation

#ifndef NDEBUG
#define KORV_SEQUENCE_CHECKER(name) ::korv::foundation::SequenceChecker name
#define KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(name)                        \
  do {                                                                    \
    if (!(name).calledOnValidSequence())                                  \
      ::korv::foundation::sequenceCheckFailed(#name, __FILE__, __LINE__); \
  } while (false)
#define KORV_DETACH_FROM_SEQUENCE(name) (name).detach()
#else
#define KORV_SEQUENCE_CHECKER(name) static_assert(true, "")
#define KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(name) \
  do {                                             \
  } while (false)
#define KORV_DETACH_FROM_SEQUENCE(name) \
  do {                                  \
  } while (false)
#endif

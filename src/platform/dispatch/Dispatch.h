// Dispatch stand-ins: serial queues, the global concurrent queue,
// semaphores and groups with time-outs.
//
// - SerialQueue runs its tasks one at a time, in order, on a thread of its
//   own. Tasks still queued when the queue object goes away are run first
//   (a block keeps its queue alive on the original platform too).
// - globalAsync runs a task on the global concurrent queue: a pool of
//   threads that grows when every worker is busy, so a task that blocks
//   (a connection handshake may block up to ten seconds) never starves the
//   others. The pool lives until the process exits.
// - Semaphore and Group wait on a korv::Clock, so tests can replace time.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock/Clock.h"

namespace korv::dispatch {

using Task = std::function<void()>;

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Task task);
  // Runs the task on the queue and waits for it. Must not be called from a
  // task of the same queue (that would wait for itself); such a call runs
  // the task inline instead.
  void sync(const Task& task);
  // True when called from a task running on this queue.
  bool isCurrent() const;
  const std::string& label() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

void globalAsync(Task task);

// A waiter may destroy the semaphore as soon as its wait returns (a
// semaphore on the waiter's stack): signal() keeps the state alive through
// a reference of its own, and wakes the waiter after releasing the lock, so
// the woken thread does not wake only to block on a lock still held.
class Semaphore {
 public:
  explicit Semaphore(long count = 0);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  void signal();
  // Waits until the count is positive (then decrements it) or the time-out
  // passes on `clock`. True when the semaphore was taken.
  bool wait(Clock::Duration timeout, Clock& clock = Clock::get());
  void wait();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
  };
  std::shared_ptr<State> state_;
};

class Group {
 public:
  void enter();
  void leave();
  // True when every enter was matched by a leave within the time-out.
  bool wait(Clock::Duration timeout, Clock& clock = Clock::get());

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long outstanding_ = 0;
};

}  // namespace korv::dispatch

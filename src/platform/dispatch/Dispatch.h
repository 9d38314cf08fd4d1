// Dispatch stand-ins: serial queues, the global concurrent queue,
// semaphores and groups with time-outs.
//
// - globalAsync runs a task on the global concurrent queue: a pool of
//   threads that grows when every worker is busy, so a task that blocks
//   (a connection handshake may block up to ten seconds) never starves the
//   others. The pool lives until the process exits. It is the process's one
//   executor: serial queues and the connections' queues run on it too.
// - SerialQueue runs its tasks one at a time, in order, on the global pool
//   (a queue targets the global queue and owns no thread). Tasks still
//   queued when the queue object goes away are run first (a block keeps its
//   queue alive on the original platform too); the destructor waits for
//   them unless it runs on the queue itself.
// - Semaphore and Group wait on a korv::Clock, so tests can replace time.
// - Work in hand: every executor of the process (the pool, and the IPC read
//   loop beside it) counts the work it holds (a task queued or running, a
//   frame being served), so that a test can wait until none is left
//   (testing::waitUntilIdle), as a task environment runs until idle.
//
//     globalAsync ──▶ +1 ── queued ── running ──▶ -1
//                                       └─ OutsideWait: -1 while blocked on
//                                          input from outside the process
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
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
  // Runs the queue's tasks on a pool worker until none is left.
  static void drain(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

void globalAsync(Task task);

// One unit of work in hand, for an executor beside the pool (the IPC read
// loop): held from when the work is known until it is done. While held, the
// calling thread counts as busy, and an OutsideWait on it lets go.
class ScopedWork {
 public:
  ScopedWork();
  ~ScopedWork();
  ScopedWork(const ScopedWork&) = delete;
  ScopedWork& operator=(const ScopedWork&) = delete;
};

// The same unit, for work handed from one thread to another outside the
// pool (a socket put on the read loop's ready list): begun by the thread
// that hands it over, ended by the one that takes it, so that the work is
// never out of count on the way.
void beginWork();
void endWork();

// For an executor that learns of its work from the kernel (the read loop's
// epoll set): `pending` tells whether the kernel holds work for it that no
// thread has taken yet (a socket that became readable), which counts as
// work in hand too. Registered once, for the life of the process.
void addPendingProbe(std::function<bool()> pending);

// Marks the calling task, for the scope's life, as blocked on something
// only the outside world provides (input on a pipe from the browser), so it
// does not count as work in hand meanwhile. The wait itself must only
// observe that input is there (poll), never consume it: once the input is
// in, the reader counts as busy again before it takes the bytes, so a test
// that sees the input unread or the reader busy never sees idleness in
// between. Nothing on a thread that holds no work.
class OutsideWait {
 public:
  OutsideWait();
  ~OutsideWait();
  OutsideWait(const OutsideWait&) = delete;
  OutsideWait& operator=(const OutsideWait&) = delete;

 private:
  bool released_ = false;
};

namespace testing {
// True when no executor of the process holds work: nothing queued or
// running on the pool (serial and connection queues included), no frame
// being read or delivered by the read loop, no socket event waiting for it,
// and no watched process that exited before its source queued the
// delivery (ProcessSource.h). A hint: work may come at once from a thread outside the executors (a
// test's own, another process), and a read thread that the kernel has just
// handed events counts as busy only from its next instruction on.
bool idle();
// Waits (real time) until idle(); false when `timeout` passed first. Not
// from a task of the pool or a read thread: it would wait for itself.
bool waitUntilIdle(std::chrono::milliseconds timeout);
}  // namespace testing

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

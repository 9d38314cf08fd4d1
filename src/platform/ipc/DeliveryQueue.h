// The serial queue of one connection: its replies, error handlers, incoming
// invocations and interruption and invalidation handlers run one at a time,
// in order. Like dispatch::SerialQueue it owns no thread: every
// connection's queue runs on the process's global pool, at most
// kDeliveryThreads of them at once, so a thousand idle connections cost no
// thread at all. (Its own kind beside SerialQueue for the batch below and
// runHere.)
//
// A task must not wait for a message of another connection for long: only
// kDeliveryThreads queues run at once, and every waiting task holds one of
// those turns. (The
// handshake and the command waits happen on the callers' threads, not here.)
// Nor does a task wait on a peer's reading: what it sends goes to the
// connection's outbox (FrameChannel.h), never blocking.
//
// A thread that has a task for an idle queue and time to spare (a read
// thread the read loop can spare, FrameIO.h) may run it itself with
// runHere, as the queue's worker for that turn, sparing the wake-up of a
// pool worker; the order of the queue's tasks is kept either way.
//
// Tasks queued when the last reference to the queue goes away still run:
// each scheduled drain holds the queue. A task that throws is caught and
// dropped; the queue goes on.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/Mutex.h"

namespace korv::ipc {

// Connections' queues that run at once, on workers of the global pool.
// Enough to run a few slow handlers side by side (an exported object that
// logs, checks a signature or writes a file) while the rest go on; the
// bound keeps a flood of connections from taking every worker the pool has
// (other global tasks, such as a blocking sender, need theirs). Read threads
// that serve what they read add at most kReadThreads - 1 more (FrameIO.h).
inline constexpr int kDeliveryThreads = 8;

class DeliveryQueue : public std::enable_shared_from_this<DeliveryQueue> {
 public:
  using Task = std::function<void()>;

  static std::shared_ptr<DeliveryQueue> make(std::string label);
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  void async(Task task);
  // True when no task is queued or running (a hint: another thread may
  // queue one at any time).
  bool idle();
  // Queues `task` and, when no worker serves the queue, serves it on the
  // calling thread (this task and those queued meanwhile, up to a batch)
  // before returning; otherwise returns at once, as async does.
  void runHere(Task task);
  // True when called from a task running on this queue.
  bool isCurrent() const;
  // True when called from a task of any connection's queue.
  static bool onDeliveryThread();
  const std::string& label() const { return label_; }

  // Called by the pool: runs up to a batch of tasks, then yields the worker.
  void drain();

 private:
  explicit DeliveryQueue(std::string label) : label_(std::move(label)) {}

  const std::string label_;
  foundation::Mutex mutex_;
  std::deque<Task> tasks_ KORV_GUARDED_BY(mutex_);
  // A drain is queued on the pool or running.
  bool scheduled_ KORV_GUARDED_BY(mutex_) = false;
};

}  // namespace korv::ipc

#include "platform/ipc/DeliveryQueue.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Mutex.h"
#include "platform/foundation/NoDestructor.h"

namespace korv::ipc {

namespace {

// Tasks one drain runs before it lets other queues have the worker: a
// connection that keeps its queue busy does not starve the others.
constexpr int kDrainBatch = 32;

thread_local const DeliveryQueue* tCurrentQueue = nullptr;

// Runs the connections' queues on the process's global pool, at most
// kDeliveryThreads of them at once: each server is a pool task that drains
// ready queues until none is left, then gives its worker back.
class Pool {
 public:
  void post(std::shared_ptr<DeliveryQueue> queue) {
    bool start = false;
    {
      foundation::MutexLock lock(mutex_);
      ready_.push_back(std::move(queue));
      if (servers_ < kDeliveryThreads) {
        ++servers_;
        start = true;
      }
    }
    if (start) dispatch::globalAsync([this] { serve(); });
  }

 private:
  void serve() {
    for (;;) {
      std::shared_ptr<DeliveryQueue> queue;
      {
        foundation::MutexLock lock(mutex_);
        if (ready_.empty()) {
          --servers_;
          return;
        }
        queue = std::move(ready_.front());
        ready_.pop_front();
      }
      queue->drain();
      queue.reset();  // may end the queue (and its connection) here, unlocked
    }
  }

  foundation::Mutex mutex_;
  std::deque<std::shared_ptr<DeliveryQueue>> ready_ KORV_GUARDED_BY(mutex_);
  // Pool tasks serving ready_.
  int servers_ KORV_GUARDED_BY(mutex_) = 0;
};

Pool& pool() {
  // Never destroyed: pool tasks may serve it until the process exits.
  static foundation::NoDestructor<Pool> p;
  return *p;
}

}  // namespace

std::shared_ptr<DeliveryQueue> DeliveryQueue::make(std::string label) {
  return std::shared_ptr<DeliveryQueue>(new DeliveryQueue(std::move(label)));
}

void DeliveryQueue::async(Task task) {
  {
    foundation::MutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (scheduled_) return;
    scheduled_ = true;
  }
  pool().post(shared_from_this());
}

bool DeliveryQueue::idle() {
  foundation::MutexLock lock(mutex_);
  return !scheduled_;
}

void DeliveryQueue::runHere(Task task) {
  {
    foundation::MutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (scheduled_) return;
    scheduled_ = true;
  }
  // Held while it drains, as the pool holds the queues it drains: a task
  // may let go of the last other reference (its connection ending).
  const auto self = shared_from_this();
  self->drain();
}

bool DeliveryQueue::isCurrent() const {
  return tCurrentQueue == this;
}

bool DeliveryQueue::onDeliveryThread() {
  return tCurrentQueue != nullptr;
}

void DeliveryQueue::drain() {
  const DeliveryQueue* outer = tCurrentQueue;
  tCurrentQueue = this;
  for (int i = 0; i < kDrainBatch; ++i) {
    Task task;
    {
      foundation::MutexLock lock(mutex_);
      if (tasks_.empty()) {
        scheduled_ = false;
        tCurrentQueue = outer;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task that throws must not take the queue down with it.
    }
    task = nullptr;  // its captures end here, while this queue is current
  }
  tCurrentQueue = outer;
  // More left: queue behind the others (scheduled_ stays set).
  pool().post(shared_from_this());
}

}  // namespace korv::ipc

#include "platform/dispatch/Dispatch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <new>
#include <thread>
#include <vector>

#include "platform/foundation/Mutex.h"
#include "platform/foundation/NoDestructor.h"

namespace korv::dispatch {

namespace {

thread_local const void* tCurrentQueue = nullptr;
// Units of work in hand the calling thread holds (a pool task it runs, a
// read-loop turn): an OutsideWait lets one go for its scope.
thread_local int tHeldWork = 0;

// The work in hand of every executor of the process. Counted on every task,
// so one atomic step each; the lock is taken only when the count reaches
// zero while someone waits for idleness.
class WorkCount {
 public:
  void add() { count_.fetch_add(1, std::memory_order_acq_rel); }
  void done() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        waiters_.load(std::memory_order_acquire) > 0) {
      foundation::MutexLock lock(mutex_);
      cv_.notify_all();
    }
  }
  // In a forked child, where no thread of the parent's executors exists:
  // the lock may have been held by a thread that is not there.
  void resetInChild() KORV_NO_THREAD_SAFETY_ANALYSIS {
    new (&mutex_) foundation::Mutex;
    new (&cv_) std::condition_variable;
    count_.store(0);
    waiters_.store(0);
  }
  void addProbe(std::function<bool()> pending) {
    foundation::MutexLock lock(mutex_);
    probes_.push_back(std::move(pending));
  }
  bool idle() {
    if (count_.load(std::memory_order_acquire) != 0) return false;
    foundation::MutexLock lock(mutex_);
    return nonePending();
  }
  bool waitUntilIdle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    foundation::UniqueLock lock(mutex_);
    waiters_.fetch_add(1, std::memory_order_acq_rel);
    bool idle = false;
    for (;;) {
      // Woken when the count reaches zero; work the kernel holds is looked
      // at again in short slices, since the thread that takes it changes
      // the count first.
      cv_.wait_until(lock.native(),
                     std::min(deadline, std::chrono::steady_clock::now() + kProbeSlice),
                     [&] { return count_.load(std::memory_order_acquire) == 0; });
      idle = count_.load(std::memory_order_acquire) == 0 && nonePending();
      if (idle || std::chrono::steady_clock::now() >= deadline) break;
    }
    waiters_.fetch_sub(1, std::memory_order_acq_rel);
    return idle;
  }

 private:
  static constexpr std::chrono::milliseconds kProbeSlice{1};

  bool nonePending() const KORV_REQUIRES(mutex_) {
    for (const auto& pending : probes_)
      if (pending()) return false;
    return true;
  }

  std::atomic<long> count_{0};
  std::atomic<int> waiters_{0};
  foundation::Mutex mutex_;  // the idle waiters' lock
  std::condition_variable cv_;
  std::vector<std::function<bool()>> probes_ KORV_GUARDED_BY(mutex_);
};

WorkCount& work() {
  // Never destroyed: detached workers count on it until the process exits.
  static foundation::NoDestructor<WorkCount> count;
  return *count;
}

// Runs a task, then destroys it, both outside every queue lock. A task may
// hold the last reference to the object that owns its queue (a connection
// ending itself): its destruction then tears the queue down from the queue's
// own worker, which takes the queue's lock, so the lock must be free by then.
void runAndDestroy(Task& task) {
  try {
    task();
  } catch (...) {
    // A task that throws must not take the queue down with it.
  }
  task = nullptr;
}

class GlobalPool {
 public:
  void async(Task task) {
    work().add();  // in hand from here until the task is done
    bool start = false;
    {
      foundation::MutexLock lock(mutex_);
      tasks_.push_back(std::move(task));
      // Each idle worker takes one task; a worker woken for an earlier task
      // still counts as idle until it runs, so the queue's length, not
      // whether any worker is idle, tells whether one more is needed.
      if (tasks_.size() > static_cast<size_t>(idle_) && workers_ < kMaxWorkers) {
        ++workers_;
        start = true;
      }
    }
    // Woken after the lock is let go, so the worker does not wake only to
    // wait for it.
    if (start)
      std::thread([this] { run(); }).detach();
    else
      cv_.notify_one();
  }

 private:
  // Enough for every blocking sender the host can have at once; beyond it,
  // tasks wait for a worker.
  static constexpr int kMaxWorkers = 64;

  void run() {
    foundation::UniqueLock lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock.native(), [&]() KORV_REQUIRES(mutex_) { return !tasks_.empty(); });
      --idle_;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      // Destroyed before the pool's lock is taken again: the task's captures
      // may end a connection whose destruction waits for its queue's worker.
      ++tHeldWork;
      runAndDestroy(task);
      --tHeldWork;
      work().done();
      lock.lock();
    }
  }

  foundation::Mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_ KORV_GUARDED_BY(mutex_);
  int workers_ KORV_GUARDED_BY(mutex_) = 0;
  int idle_ KORV_GUARDED_BY(mutex_) = 0;
};

// A child forked from a process with workers has none of their threads:
// it starts with a pool of its own (and no work counted), or a task it
// queues would wait for a worker that exists only in its parent. The old
// pool is left as it is (its lock may have been held by a thread that is
// not there).
std::atomic<GlobalPool*> gPool{nullptr};

void newPoolInChild() {
  gPool.store(new GlobalPool, std::memory_order_release);
  work().resetInChild();
}

GlobalPool& pool() {
  // Never destroyed: detached workers may run until the process exits.
  static GlobalPool* first = [] {
    auto* p = new GlobalPool;
    gPool.store(p, std::memory_order_release);
    ::pthread_atfork(nullptr, nullptr, newPoolInChild);
    return p;
  }();
  (void)first;
  return *gPool.load(std::memory_order_acquire);
}

}  // namespace

void globalAsync(Task task) {
  pool().async(std::move(task));
}

void addPendingProbe(std::function<bool()> pending) {
  work().addProbe(std::move(pending));
}

void beginWork() {
  work().add();
}

void endWork() {
  work().done();
}

ScopedWork::ScopedWork() {
  work().add();
  ++tHeldWork;
}

ScopedWork::~ScopedWork() {
  --tHeldWork;
  work().done();
}

OutsideWait::OutsideWait() {
  if (tHeldWork == 0) return;
  released_ = true;
  --tHeldWork;
  work().done();
}

OutsideWait::~OutsideWait() {
  if (!released_) return;
  work().add();
  ++tHeldWork;
}

namespace testing {
bool idle() {
  return work().idle();
}
bool waitUntilIdle(std::chrono::milliseconds timeout) {
  return work().waitUntilIdle(timeout);
}
}  // namespace testing

// A serial queue is a list of tasks and at most one drain of it scheduled
// on the pool at a time: the drain runs the tasks in order until the list
// is empty, so tasks of one queue never overlap and need no thread of their
// own. Each drain holds the state, so tasks still queued when the queue
// object goes away still run.
struct SerialQueue::State {
  std::string label;
  foundation::Mutex mutex;
  std::condition_variable drained;
  std::deque<Task> tasks KORV_GUARDED_BY(mutex);
  // A drain is queued on the pool or running.
  bool scheduled KORV_GUARDED_BY(mutex) = false;
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
}

SerialQueue::~SerialQueue() {
  // From one of its own tasks the drain goes on after this returns;
  // anywhere else the queued tasks run before the queue is gone, as they
  // did when a queue had a thread to join.
  if (isCurrent()) return;
  State& s = *state_;
  foundation::UniqueLock lock(s.mutex);
  s.drained.wait(lock.native(), [&]() KORV_REQUIRES(s.mutex) { return !s.scheduled; });
}

void SerialQueue::async(Task task) {
  {
    State& s = *state_;
    foundation::MutexLock lock(s.mutex);
    s.tasks.push_back(std::move(task));
    if (s.scheduled) return;
    s.scheduled = true;
  }
  globalAsync([state = state_] { drain(state); });
}

void SerialQueue::drain(const std::shared_ptr<State>& state) {
  const void* outer = tCurrentQueue;
  tCurrentQueue = state.get();
  for (;;) {
    Task task;
    {
      foundation::MutexLock lock(state->mutex);
      if (state->tasks.empty()) {
        state->scheduled = false;
        // Under the lock: a destructor that wakes may free nothing the
        // drain still uses (the drain holds the state).
        state->drained.notify_all();
        break;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    runAndDestroy(task);
  }
  tCurrentQueue = outer;
}

void SerialQueue::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  Semaphore done;
  async([&] {
    try {
      task();
    } catch (...) {
    }
    done.signal();
  });
  done.wait();
}

bool SerialQueue::isCurrent() const {
  return tCurrentQueue == state_.get();
}

const std::string& SerialQueue::label() const {
  return state_->label;
}

Semaphore::Semaphore(long count) : state_(std::make_shared<State>()) {
  state_->count = count;
}

void Semaphore::signal() {
  // Taken before the count moves: from then on the waiter may return and
  // destroy the semaphore.
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    ++state->count;
  }
  state->cv.notify_one();
}

bool Semaphore::wait(Clock::Duration timeout, Clock& clock) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (!clock.waitOn(lock, s.cv, timeout, [&] { return s.count > 0; })) return false;
  --s.count;
  return true;
}

void Semaphore::wait() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.cv.wait(lock, [&] { return s.count > 0; });
  --s.count;
}

void Group::enter() {
  std::lock_guard lock(mutex_);
  ++outstanding_;
}

// Notifies under the lock: a waiter that wakes may destroy the group at
// once, so the notify must be done before the lock is released.
void Group::leave() {
  std::lock_guard lock(mutex_);
  --outstanding_;
  cv_.notify_all();
}

bool Group::wait(Clock::Duration timeout, Clock& clock) {
  std::unique_lock lock(mutex_);
  return clock.waitOn(lock, cv_, timeout, [&] { return outstanding_ <= 0; });
}

}  // namespace korv::dispatch

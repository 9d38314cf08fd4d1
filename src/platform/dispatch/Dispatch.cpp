#include "platform/dispatch/Dispatch.h"

#include <deque>
#include <thread>
#include <vector>

#include "platform/foundation/NoDestructor.h"

namespace korv::dispatch {

namespace {

// Waits on `cv` until `ready()` or the deadline on `clock`: a plain timed
// wait on the system clock; a clock that tests drive decides for itself how
// its time passes meanwhile (Clock::waitOn).
template <class Ready>
bool waitOnClock(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock& clock,
                 Clock::Duration timeout, Ready ready) {
  return clock.waitOn(lock, cv, timeout, ready);
}

thread_local const void* tCurrentQueue = nullptr;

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

}  // namespace

struct SerialQueue::State {
  std::string label;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks;
  bool stopping = false;
  std::thread worker;
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  auto state = state_;
  state_->worker = std::thread([state] {
    tCurrentQueue = state.get();
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->cv.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      if (state->tasks.empty()) break;  // stopping and drained
      Task task = std::move(state->tasks.front());
      state->tasks.pop_front();
      lock.unlock();
      runAndDestroy(task);
      lock.lock();
    }
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (isCurrent()) {
    state_->worker.detach();  // destroyed by one of its own tasks
  } else if (state_->worker.joinable()) {
    state_->worker.join();
  }
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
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

namespace {

class GlobalPool {
 public:
  void async(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ == 0 && workers_ < kMaxWorkers) {
      ++workers_;
      std::thread([this] { work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  // Enough for every blocking sender the host can have at once; beyond it,
  // tasks wait for a worker.
  static constexpr int kMaxWorkers = 64;

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !tasks_.empty(); });
      --idle_;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      // Destroyed before the pool's lock is taken again: the task's captures
      // may end a connection whose destruction waits for its queue's worker.
      runAndDestroy(task);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  int workers_ = 0;
  int idle_ = 0;
};

}  // namespace

void globalAsync(Task task) {
  // Never destroyed: detached workers may run until the process exits.
  static foundation::NoDestructor<GlobalPool> pool;
  pool->async(std::move(task));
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
  if (!waitOnClock(lock, s.cv, clock, timeout, [&] { return s.count > 0; })) return false;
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
  return waitOnClock(lock, cv_, clock, timeout, [&] { return outstanding_ <= 0; });
}

}  // namespace korv::dispatch

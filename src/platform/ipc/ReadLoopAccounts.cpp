// The read loop's side of the accounts of bytes in flight (ReadAccount.h):
// charging a socket's reads, parking a socket its account refuses, the one
// frame that leads an account past its budget, and giving bytes back.
#include <algorithm>

#include "platform/foundation/Mutex.h"
#include "platform/ipc/FrameIO.h"
#include "platform/ipc/ReadLoopEntry.h"

namespace korv::ipc {

size_t ReadLoop::charge(Entry* e, size_t want) {
  if (const size_t granted = e->account->take(want)) {
    e->charged += granted;
    return granted;
  }
  {
    // Once more under the lock that a give-back wakes parked entries under:
    // bytes given back after the first look are seen here, or find `e`
    // parked.
    foundation::MutexLock lock(mutex_);
    if (const size_t granted = e->account->take(want)) {
      e->charged += granted;
      return granted;
    }
    if (e->expired.load(std::memory_order_relaxed)) {
      // The frame stalled waiting for the account: ended below.
    } else if (e->account->leader_.load() == e ||
               (!e->account->leader_.load() && e->inFrame.load(std::memory_order_relaxed))) {
      // One frame of the account is read to its end past the budget, so
      // that partial frames cannot hold the account for good.
      e->account->leader_.store(e);
      e->account->takeAnyway(want);
      e->charged += want;
      return want;
    } else {
      KORV_DETACH_FROM_SEQUENCE(e->turn);
      e->parked = true;
      parked_.push_back(e);
      return 0;
    }
  }
  streamEnded(e);
  return 0;
}

void ReadLoop::stepDown(Entry* e) {
  void* self = e;
  e->account->leader_.compare_exchange_strong(self, nullptr);
}

void ReadLoop::settle(Entry* e) {
  const size_t held = e->frames.held();
  if (e->charged <= held) return;
  const size_t extra = e->charged - held;
  e->charged = held;
  release(*e->account, extra);
}

void ReadLoop::release(ReadAccount& account, size_t bytes) {
  account.giveBack(bytes);
  bool woke = false;
  {
    foundation::MutexLock lock(mutex_);
    for (auto it = parked_.begin(); it != parked_.end();) {
      if ((*it)->account.get() != &account) {
        ++it;
        continue;
      }
      (*it)->parked = false;
      makeReady(*it);
      it = parked_.erase(it);
      woke = true;
    }
  }
  if (woke) wakeOne();
}

}  // namespace korv::ipc

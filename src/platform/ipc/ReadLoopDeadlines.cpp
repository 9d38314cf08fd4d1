// The read loop's look at its deadlines before a read thread waits: frames
// being read (kFrameReadTimeout) and frames being written (kWriteTimeout),
// both with DeadlineScan.
#include <sys/socket.h>

#include <algorithm>

#include "platform/foundation/Mutex.h"
#include "platform/ipc/DeadlineScan.h"
#include "platform/ipc/FrameIO.h"
#include "platform/ipc/ReadLoopEntry.h"

namespace korv::ipc {

ReadLoop::Due ReadLoop::expireStalled() {
  DeadlineScan frames;
  DeadlineScan writes;
  foundation::MutexLock lock(mutex_);
  for (Entry* e = entries_; e; e = e->next) {
    if (!e->inFrame.load(std::memory_order_acquire)) continue;
    // Whichever thread holds or next takes the socket's turn sees the end
    // of the stream and ends the connection; the entry is not touched here
    // beyond this (another thread may be reading it). The entry stays
    // listed, and its socket open, until that thread has finished it,
    // which unlinks it under this lock.
    if (!frames.passed(e->deadline, e->expired)) continue;
    ::shutdown(e->fd, SHUT_RD);
    if (e->parked) {
      // Nobody reads a parked socket: a read thread is woken to end it.
      e->parked = false;
      parked_.erase(std::find(parked_.begin(), parked_.end(), e));
      makeReady(e);
      wakeOne();
    }
  }
  for (FrameWriter* w = writers_; w; w = w->nextWriter_) {
    // The writer's event then fires (the socket hung up), and the thread
    // that serves it ends the connection; nothing else is touched here.
    if (writes.passed(w->deadline_, w->expired_)) ::shutdown(w->loopFd_, SHUT_RDWR);
  }
  Due due;
  due.writes = writes.timeoutMs() >= 0;
  const int f = frames.timeoutMs();
  const int w = writes.timeoutMs();
  due.timeoutMs = f < 0 ? w : w < 0 ? f : std::min(f, w);
  return due;
}

}  // namespace korv::ipc

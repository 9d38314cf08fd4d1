// The read loop's record of one watched socket (FrameIO.h), shared by the
// loop's files; nothing outside the loop uses it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/clock/Clock.h"
#include "platform/foundation/SequenceChecker.h"
#include "platform/ipc/FrameAssembler.h"
#include "platform/ipc/FrameIO.h"
#include "platform/ipc/ReadAccount.h"

namespace korv::ipc {

// One watched socket. The read state belongs to whoever holds the reading
// turn: the read thread that epoll woke for it (EPOLLONESHOT: one at a
// time) until it re-arms the socket, the sink from frameArrived until
// resume. `next`/`prev` are guarded by ReadLoop::mutex_; `inFrame`,
// `deadline` and `expired` are also read by the stalled-frame check.
struct ReadLoop::Entry {
  explicit Entry(size_t maxFrame) : frames(maxFrame) {}
  int fd = -1;
  std::shared_ptr<FrameSink> sink;
  FrameAssembler frames;
  std::shared_ptr<ReadAccount> account;           // may be null
  size_t charged = 0;                             // taken from `account`, not given back
  bool parked = false;                            // in ReadLoop::parked_, under ReadLoop::mutex_
  std::atomic<bool> inFrame{false};               // a frame's first byte has arrived
  std::atomic<Clock::Duration::rep> deadline{0};  // of that frame, on the clock
  // The frame missed its deadline: the read side was shut down so that the
  // thread that reads next ends the connection.
  std::atomic<bool> expired{false};
  Entry* next = nullptr;
  Entry* prev = nullptr;
  Entry* nextReady = nullptr;  // in ReadLoop::ready_, under ReadLoop::mutex_
  // Counts re-arms. The kernel orders a re-arm before the next event for
  // this entry, but a thread checker cannot see through epoll: the release
  // in resume() and the acquire in service() state that order.
  std::atomic<unsigned> arms{0};
  // The reading turn: checked where a thread starts to use the read state,
  // let go where the turn is handed on (to the sink, or back to epoll).
  KORV_SEQUENCE_CHECKER(turn);
};

}  // namespace korv::ipc

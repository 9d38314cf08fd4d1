// One connection's socket as a channel of whole frames, on top of FrameIO
// (the read loop and frame writing, FrameIO.h): frames that arrive are
// handed one at a time to a receiver on the connection's serial queue;
// frames are written whole, one at a time; shutdown() ends both directions.
//
//   read loop thread                 the queue (DeliveryQueue.h)
//   whole frame ───────────────────▶ frameReceived(bytes) ──accepted──┐
//                                     │ refused, or it threw          │
//                                     ▼                               │
//                                    frameRefused(why)                │
//                                    the frame's memory is freed ◀────┘
//   ◀── ReadLoop::resume ─────────── (the socket is read again)
//   end of stream, limit broken ───▶ readEnded(why, refused), on the loop thread
//
// Whatever a frame does to its receiver (a throw, a failed allocation),
// only that frame is refused: the channel reports it as frameRefused and
// reads on. A refusing receiver normally shuts the channel down, and the
// read loop then sees the end.
//
// The channel owns its socket and closes it when destroyed. The receiver
// is held from start() until its readEnded has run, so whatever it holds
// (its connection) lives while the socket is read.
//
// Thread safety: write and shutdown from any thread, writes one at a time
// under a private lock. adopt and start once, before any write.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/xpc/DeliveryQueue.h"
#include "platform/xpc/FrameIO.h"

namespace korv::xpc {

class FrameChannel {
 public:
  class Receiver {
   public:
    virtual ~Receiver() = default;
    // One whole frame, on the queue; the socket is not read again until it
    // returns. The receiver may release the frame's memory early (assign an
    // empty buffer) once it no longer needs the bytes. False, with `why`,
    // refuses the frame.
    virtual bool frameReceived(FrameBuffer& frame, std::string& why) = 0;
    // On the queue, when the frame just handed over was refused or threw.
    virtual void frameRefused(const std::string& why) = 0;
    // On the read loop's thread: the socket will not be read again. `why`
    // is empty for an orderly end between frames; `refused` when a limit
    // of FrameIO.h was broken.
    virtual void readEnded(const std::string& why, bool refused) = 0;
  };

  FrameChannel() = default;
  explicit FrameChannel(int fd) : fd_(fd) {}
  ~FrameChannel();
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  // Takes `fd` as the channel's socket (a channel made empty).
  void adopt(int fd) { fd_.store(fd); }
  // -1 until a socket is adopted.
  int fd() const { return fd_.load(); }

  // Starts reading; frames go to `receiver` on `queue`. False (and `why`;
  // nothing is held) when the socket cannot be watched.
  bool start(std::shared_ptr<Receiver> receiver, std::shared_ptr<DeliveryQueue> queue,
             std::string* why = nullptr);
  // Writes one frame; false (errno set) when the socket is gone or the peer
  // made no room for kWriteTimeout.
  bool write(const uint8_t* body, size_t size);
  // Shuts the socket down both ways: wakes the reader and any blocked writer.
  void shutdown();

 private:
  struct Sink;
  std::atomic<int> fd_{-1};
  std::mutex writeMutex_;  // one frame at a time on the socket
};

}  // namespace korv::xpc

// One connection's socket as a channel of whole frames, on top of FrameIO
// (the read loop and frame writing, FrameIO.h): each frame that arrives is
// decoded by a receiver into the work that delivers it, and that work runs
// on the connection's serial queue, one frame at a time, in order; frames
// are written whole, one at a time; shutdown() ends both directions.
//
// A frame of at most kLoopDecodeLimit bytes is decoded on the read thread
// where it arrived, and reaches the queue as one task that delivers it; its
// buffer stays with the read loop for the next frame. When the queue is
// idle and the read loop can spare the thread (ReadLoop::handOff: another
// read thread is left waiting), that thread runs the task itself as the
// queue's worker: a small message then reaches its handler with no thread
// woken on the way. A larger frame goes to the queue as it is and is decoded there
// (decoding a large archive would hold up every other connection's reading).
//
//   read thread                            the queue (DeliveryQueue.h)
//   whole frame ─┬─ small: frameReceived ──▶ delivery ─────────────────┐
//                │                           or frameRefused(why)      │
//                └─ large ─────────────────▶ frameReceived, delivery   │
//                                            or frameRefused(why);     │
//                                            the frame's memory freed  │
//   ◀── ReadLoop::resume ─────────────────── (the socket is read again)◀┘
//   end of stream, limit broken ───▶ readEnded(why, refused), on the loop thread
//
// The socket is read again only once the frame's delivery has run, so one
// connection has at most one frame decoded and waiting on its queue.
//
// Whatever a frame does to its receiver's decoding (a throw, a failed
// allocation), only that frame is refused: the channel reports it as
// frameRefused and reads on. A refusing receiver normally shuts the channel
// down, and the read loop then sees the end. A delivery that throws is
// dropped; reading goes on.
//
// Writing goes through the socket's FrameWriter and its bounded outbox
// (FrameIO.h, Outbox.h): send() writes what the socket takes at once and
// leaves the rest to the read loop, which writes it when the socket has
// room; no thread of the transport ever waits on a peer. Who may wait for
// room in a full outbox is the sender's thread alone (callerMayWait: not a
// read thread, not a delivery); the others get ENOBUFS. The socket is read
// again after a frame's delivery only once its outbox is not full, so a
// peer that does not read its replies stops being read (back-pressure); an
// outbox whose frame is not taken within kWriteTimeout ends the channel,
// which the receiver hears as writeEnded.
//
//   send ─▶ outbox ─▶ socket now, or the read loop on EPOLLOUT
//   delivery done ─▶ outbox full? hold the reading turn : ReadLoop::resume
//
// The channel owns its socket and closes it when destroyed. The receiver
// is held from start() until its readEnded has run, so whatever it holds
// (its connection) lives while the socket is read.
//
// Thread safety: send and shutdown from any thread. adopt and start once,
// before any send. A receiver's frameReceived runs on the read loop's
// thread or on the queue (by the frame's size), one frame at a time, never
// two at once; a delivery runs as a task of the queue, on a pool worker or
// on the read thread that decoded it; writeEnded runs on the thread that
// found the outbox's verdict (a read thread, or a sender).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Result.h"
#include "platform/ipc/DeliveryQueue.h"
#include "platform/ipc/FrameIO.h"

namespace korv::ipc {

// Frames up to this size are decoded on the read loop's thread. A request
// of the records with a 1 KiB payload archives to about 1.6 KiB; 4 KiB
// keeps what one frame can make the loop do (parsing and checking an
// archive of at most 4 KiB, some hundred microseconds at worst) small
// beside the other connections' reading, and matches the buffer the loop
// keeps per connection (kInitialFrameBuffer).
inline constexpr size_t kLoopDecodeLimit = kInitialFrameBuffer;

// Every thread the transport needs, however many connections are open: the
// read threads (kept once started) and the global pool's workers that serve
// the connections' queues at once.
inline constexpr int kTransportThreads = kReadThreads + kDeliveryThreads;

class FrameChannel {
 public:
  // The work that hands one decoded frame to its user, run on the queue; an
  // empty one does nothing.
  using Delivery = std::function<void()>;

  class Receiver {
   public:
    virtual ~Receiver() = default;
    // Decodes one whole frame: on the read loop's thread when it holds at
    // most kLoopDecodeLimit bytes, else on the queue; the socket is not
    // read again until its delivery has run. The receiver may release the
    // frame's memory early (assign an empty buffer) once it no longer needs
    // the bytes, and must not keep them. A failure refuses the frame.
    virtual Result<Delivery> frameReceived(FrameBuffer& frame) = 0;
    // On the queue, in the frame's place, when its decoding refused it or
    // threw.
    virtual void frameRefused(const std::string& why) = 0;
    // On the read loop's thread: the socket will not be read again. `why`
    // is empty for an orderly end between frames; `refused` when a limit
    // of FrameIO.h was broken.
    virtual void readEnded(const std::string& why, bool refused) = 0;
    // The outbox ended the channel (`why`: a frame past kWriteTimeout); the
    // socket is shut down and readEnded follows. Once, from start() on.
    virtual void writeEnded(const std::string& /*why*/) {}
  };

  FrameChannel() = default;
  explicit FrameChannel(foundation::FileHandle fd) { adopt(std::move(fd)); }
  ~FrameChannel();
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  // Takes `fd` as the channel's socket (a channel made empty).
  void adopt(foundation::FileHandle fd);
  // -1 until a socket is adopted.
  int fd() const { return fd_.load(); }

  // Starts reading; frames go to `receiver`, their deliveries to `queue`;
  // a frame over `maxFrame` ends the channel as refused; the bytes in
  // flight are charged to `account` when one is given (ReadAccount.h).
  // A failure (nothing is held) when the socket cannot be watched.
  Result<void> start(std::shared_ptr<Receiver> receiver, std::shared_ptr<DeliveryQueue> queue,
                     size_t maxFrame = kMaxArchiveSize,
                     std::shared_ptr<ReadAccount> account = nullptr);
  // Sends one frame (FrameWriter::send): false, errno set and nothing
  // taken, when the channel has ended (EPIPE or its error), when the
  // outbox is full and the caller may not wait (ENOBUFS) or stayed full
  // for kWriteTimeout (ETIMEDOUT). A frame taken and never written whole
  // is reported to `failed`.
  bool send(ArchiveBytes&& body, Outbox::Failed failed, bool mayWait);
  // Whether the calling thread may wait for room in a full outbox: not a
  // thread of the transport (a read thread, a delivery).
  static bool callerMayWait();
  // Shuts the socket down both ways: wakes the reader; the frames not yet
  // written are dropped (reported to their `failed` with EPIPE) and
  // waiting senders return.
  void shutdown();

 private:
  struct Sink;
  // The socket, owned; closed when the channel goes, after the writer has
  // stopped using it. fd_ is its number for other threads (shutdown()).
  foundation::FileHandle socket_;
  std::atomic<int> fd_{-1};
  // Made with the socket (adopt), before any send; the pointer is not
  // changed after.
  std::shared_ptr<FrameWriter> writer_;
};

}  // namespace korv::ipc

// The frames one connection has to send and has not yet handed whole to its
// socket, with every decision about them that needs no socket: whether
// another frame may be queued, whether the peer's frames may be read, what
// to write next, and when the frame being written has taken too long.
// FrameWriter (FrameIO.h) does the writing; this holds no descriptor and
// reads no clock: each call is given the time.
//
//   offer(frame) ──▶ [ head | f2 | f3 ... ] ── pending() ──▶ sendmsg ── wrote(n, now)
//                      └ its time runs from the first attempt to write it
//
// Bounds. The outbox is full at kOutboxFrames frames or kOutboxBytes bytes
// still to write, whichever comes first. A full outbox takes no frame (the
// sender waits, or fails the message, or, for a reply, the connection ends:
// FrameChannel.h says who does which), and the connection's socket is not
// read while it is full: a peer that does not read what it is sent makes
// the other end stop reading it (back-pressure), not buffer for it. A frame
// is taken whenever the outbox is not full, even one that takes it past the
// byte budget (a message is never split), so it holds at most
// kOutboxBytes + one frame.
//
// Time. The head frame must be handed whole to the socket within
// kWriteTimeout of the first attempt to write it (the first byte offered
// to the socket, taken or not); reading a byte now and then does not extend
// it. The next frame's time starts when the head is written whole.
//
// Thread safety: none; its FrameWriter holds it under its lock.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/ipc/BinaryPlistWriter.h"

namespace korv::ipc {

// A frame must be handed whole to the socket within this time of the first
// attempt to write it; past it the connection is closed. A peer reads a
// frame in one go; on a loaded machine 64 MiB still leave in well under a
// second, and the host gives up on an answer after 5 s anyway.
inline constexpr std::chrono::seconds kWriteTimeout{5};
// Frames and bytes an outbox holds before it is full. A connection's
// replies are a few hundred bytes each and leave at once while its peer
// reads; the socket's own buffer (about 200 KiB) comes before these, so
// only a peer that stopped reading gets here.
inline constexpr size_t kOutboxFrames = 8;
inline constexpr size_t kOutboxBytes = 64 * 1024;

class Outbox {
 public:
  // Told, with an errno value, that its frame will never be written whole.
  using Failed = std::function<void(int error)>;
  struct Limits {
    size_t frames = kOutboxFrames;
    size_t bytes = kOutboxBytes;
    Clock::Duration timeout = kWriteTimeout;
  };

  Outbox() = default;
  explicit Outbox(Limits limits) : limits_(limits) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  bool empty() const { return frames_.empty(); }
  // At either bound: no frame is taken and the peer is not read.
  bool full() const { return frames_.size() >= limits_.frames || bytes_ >= limits_.bytes; }
  size_t frames() const { return frames_.size(); }
  // Bytes still to write, the frames' 4-byte headers included.
  size_t bytes() const { return bytes_; }

  // Queues `body` as one frame (its length header is made here) unless the
  // outbox is full; false, and nothing taken, when it is. `failed` is told
  // if the frame is dropped before it was written whole.
  bool offer(ArchiveBytes&& body, Failed failed = {});
  // Up to `max` pieces of what is to be written next, in order; their count.
  size_t pending(iovec* iov, size_t max) const;
  // After an attempt to write at `now` that handed `n` bytes to the socket
  // (0: it took none). Starts the head frame's time at its first attempt,
  // and the next frame's when the head is written whole.
  void wrote(size_t n, Clock::TimePoint now);
  // When the head frame's time runs out; nullopt before any attempt to
  // write it, or when the outbox is empty.
  std::optional<Clock::TimePoint> deadline() const;
  bool expired(Clock::TimePoint now) const;
  // Empties it; the failure callbacks of the frames it held, in order.
  std::vector<Failed> clear();

 private:
  struct Frame {
    uint8_t header[4];
    ArchiveBytes body;
    size_t sent = 0;  // of header and body together
    Failed failed;
    size_t size() const { return sizeof(header) + body.size(); }
  };

  Limits limits_;
  std::deque<Frame> frames_;
  size_t bytes_ = 0;
  std::optional<Clock::TimePoint> headStarted_;
};

}  // namespace korv::ipc

// Frames on a stream socket: a 4-byte little-endian length, then the body.
//
// Reading: one process-wide ReadLoop (epoll) reads every connection's
// socket without blocking and hands each whole frame to its FrameSink. What
// a peer can make it spend is bounded:
//   - a frame's buffer grows with the bytes that arrive (doubling from
//     kInitialFrameBuffer), never to what the length prefix claims up front;
//     a buffer the sink leaves behind is kept for the socket's next frame
//     when it holds at most kInitialFrameBuffer, so small frames cost no
//     allocation;
//   - a frame's first read takes its header and as much of its body as
//     that buffer holds, so a small frame takes one system call; what it
//     read past the frame (the start of the peer's next frames, less than
//     kInitialFrameBuffer) is carried to the socket's next turn, and a
//     socket with carried bytes is served from a ready list rather than
//     epoll (the socket may have nothing more to report). An idle
//     connection keeps at most the two buffers;
//   - a length of 0 or above kMaxArchiveSize ends the connection;
//   - a frame must arrive whole within kFrameReadTimeout of its first byte
//     (on the process clock, korv::Clock::get()); a half frame that stalls
//     ends the connection;
//   - while a frame is with its sink, that socket is not read (the sink
//     calls ReadLoop::resume when done), so one connection buffers at most
//     one frame and a peer that sends faster than it is served waits in the
//     kernel's socket buffer.
//
//          a read thread                           sink (any thread)
//   readable --> header --> body grows --> whole --> frameArrived(ticket, frame&)
//      ^                      |  stalled / limit / end                  |
//      |                      +--> readEnded(why, refused)              |
//      +------------------------- resume(ticket) <-----------------------+
//
// The loop runs on up to kReadThreads threads, all waiting on the same
// epoll set; the kernel wakes one of them per ready socket, and a socket is
// served by one thread at a time (EPOLLONESHOT until resume). A sink may
// keep the thread that read its frame (handOff) and serve the frame there,
// with no other thread woken on the way, as long as another read thread is
// left waiting (one is started when none is, up to the bound); otherwise it
// is told no and must not block. Each thread looks at the frames'
// deadlines before it waits and waits no longer than the next; a thread
// kept by a sink while frames are in flight first wakes another to look.
// A stalled frame's socket has its read side shut down, and the thread
// that reads the socket next ends it.
//
//   thread A: wait ─ frame ─ handOff ─ frame's work ─ wait ─ ...
//   thread B: wait ─────────── frame ─ ...
//
// Writing: writeFrame sends on the caller's thread; a write that makes no
// progress for kWriteTimeout fails (a peer that stops reading cannot pin a
// sender forever).
//
// Thread safety: ReadLoop's members may be called from any thread (handOff
// does something only on a read thread serving a frame); a sink's callbacks
// run on a read thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/foundation/Result.h"

namespace korv::ipc {

// First allocation for a frame's body: enough for the records' small
// messages (a handshake, an event) in one step; larger frames double from here.
inline constexpr size_t kInitialFrameBuffer = 4096;
// A frame must arrive whole within this time of its first byte. A sender
// writes a frame in one go; on a loaded machine 64 MiB still arrive in well
// under a second, and the host gives up on an answer after 5 s anyway.
inline constexpr std::chrono::seconds kFrameReadTimeout{5};
// A write that makes no progress for this long fails: the peer stopped
// reading. Same reasoning as kFrameReadTimeout.
inline constexpr std::chrono::seconds kWriteTimeout{5};
// Threads the read loop may run on (see above). Beyond the first they start
// only as sinks keep threads for their frames, and are kept once started.
inline constexpr int kReadThreads = 4;

// A growable byte buffer that does not zero what it allocates and grows
// with realloc (large blocks move by remapping pages rather than copying).
class FrameBuffer {
 public:
  FrameBuffer() = default;
  ~FrameBuffer() { std::free(data_); }
  FrameBuffer(FrameBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  FrameBuffer& operator=(FrameBuffer&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  const uint8_t* data() const { return data_; }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Grows the capacity to at least `n`; false when memory is short.
  bool reserve(size_t n);
  // Marks `n` more bytes (written at data() + size()) as filled.
  void grew(size_t n) { size_ += n; }
  // Keeps the first `n` bytes (at most size()).
  void shrinkTo(size_t n) { size_ = n; }
  // Empties the buffer and keeps its memory.
  void clear() { size_ = 0; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One whole frame. The socket is not read again until resume(ticket).
  // The sink takes the frame's buffer (moves it out) or leaves it; a buffer
  // left behind is no longer read by the sink once this returns, and the
  // loop reuses it for the socket's next frame.
  virtual void frameArrived(void* ticket, FrameBuffer& frame) = 0;
  // The socket will not be read again: `why` is empty for an orderly end
  // between frames; `refused` when a limit above was broken.
  virtual void readEnded(const std::string& why, bool refused) = 0;
};

class ReadLoop {
 public:
  static ReadLoop& instance();

  // Starts reading `fd` for `sink`, which is held until readEnded has run.
  // A failure (nothing held) when the socket cannot be watched.
  Result<void> add(int fd, std::shared_ptr<FrameSink> sink);
  // Reads the socket again after frameArrived.
  void resume(void* ticket);
  // From frameArrived, on the read thread that read the frame, when its
  // socket is the last of the events that thread is serving: keeps the
  // thread for the sink, which may then do work that takes time or blocks
  // before frameArrived returns, and returns true, as long as another read
  // thread is left waiting on epoll (one is started when none is and the
  // bound allows). False anywhere else, or when no other thread would be
  // left reading: the caller must then not block.
  bool handOff();

  struct Entry;

 private:
  ReadLoop();
  // One read thread: waits on epoll and serves what it reports.
  void run();
  // Starts another read thread (under threadsMutex_).
  bool startThread();
  // Serves one entry whose turn this thread took (an epoll event, or the
  // ready list); `lastOfBatch`: no other entry waits for this thread.
  void serve(Entry* e, bool lastOfBatch);
  void service(Entry* e);
  // Moves the bytes read past the frame just read whole to `e`'s carry;
  // false when `e` was finished for want of memory.
  bool keepExcess(Entry* e);
  // The socket's read side ended (or failed): finishes `e` with the reason.
  void streamEnded(Entry* e);
  void finish(Entry* e, const std::string& why, bool refused);
  // Takes `e` out of the entry list (under mutex_).
  void unlink(Entry* e);
  // Shuts the read side of the sockets whose frame missed its deadline;
  // the time until the next deadline in ms (-1: none).
  int expireStalled();
  // After wake_ woke a thread: empties it and watches it again.
  void rearmWake();

  int epoll_ = -1;
  // Written to wake one waiting read thread, so that it looks at the
  // deadlines again (a thread kept by a sink no longer does) and serves
  // the ready entries.
  int wake_ = -1;
  // Entries whose frame has begun and not yet arrived whole (their inFrame).
  std::atomic<int> framesInFlight_{0};
  std::mutex mutex_;          // guards the entry list (not the entries' read state)
  Entry* entries_ = nullptr;  // intrusive list, see FrameIO.cpp
  // Entries resumed with bytes already carried, for a read thread woken
  // through wake_ to serve (their socket is not armed meanwhile).
  Entry* ready_ = nullptr;
  std::mutex threadsMutex_;  // guards the two counts below
  int threads_ = 0;          // read threads started
  int reading_ = 0;          // read threads not kept by a sink
};

// Writes one frame (length, then body); false (errno set) when the socket
// failed or the peer made no room for kWriteTimeout.
bool writeFrame(int fd, const uint8_t* body, size_t size);

}  // namespace korv::ipc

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
//   - a length of 0 or above kMaxArchiveSize (or the lower limit its owner
//     gave the socket) ends the connection;
//   - a frame must arrive whole within kFrameReadTimeout of its first byte
//     (on the process clock, korv::Clock::get()); a half frame that stalls
//     ends the connection;
//   - a sink may hold a frame back once its header announces its length
//     (FrameSink::frameAnnounced; ReadBudget below, the bytes a group of
//     sockets may have in flight): the socket is then not read, and the
//     frame has no deadline, until the sink lets it in;
//   - while a frame is with its sink, that socket is not read (the sink
//     gives the turn back when done, through FrameWriter::resumeReading),
//     so one connection buffers at most one frame and a peer that sends
//     faster than it is served waits in the kernel's socket buffer.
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
// Writing: each socket has a FrameWriter and its Outbox (Outbox.h). A frame
// is written at once, on the sender's thread, as far as the socket takes it
// without blocking; what is left waits in the outbox, and the read loop
// writes it when the socket has room again (EPOLLOUT, on a second
// descriptor of the socket so that its turns never mix with the reading
// ones). Nobody blocks on a peer: a sender waits only for room in a full
// outbox, and only when it says it may. A frame not handed whole to the
// socket within kWriteTimeout of its first attempt ends the connection:
// the loop looks at the writers' deadlines with the frames', shuts the
// socket down and the thread that serves the writer next ends it. While
// the outbox is full the socket is not read (FrameWriter::resumeReading
// holds the reading turn back until there is room).
//
//   sender: send ─ write now ─┬─ whole: done
//                             └─ rest queued ─▶ loop: EPOLLOUT ─ write ─ ... ─ drained
//                                                 └─ past kWriteTimeout: ended(why)
//
// Thread safety: ReadLoop's members may be called from any thread (handOff
// does something only on a read thread serving a frame); a sink's callbacks
// run on a read thread. A FrameWriter's members may be called from any
// thread; its failure callbacks run on the thread that found the failure,
// outside its lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/foundation/Result.h"
#include "platform/ipc/KeyedArchive.h"
#include "platform/ipc/Outbox.h"

namespace korv::ipc {

// First allocation for a frame's body: enough for the records' small
// messages (a handshake, an event) in one step; larger frames double from here.
inline constexpr size_t kInitialFrameBuffer = 4096;
// A frame must arrive whole within this time of its first byte. A sender
// writes a frame in one go; on a loaded machine 64 MiB still arrive in well
// under a second, and the host gives up on an answer after 5 s anyway.
inline constexpr std::chrono::seconds kFrameReadTimeout{5};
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
  // A frame of `length` bytes begins (its header is read): true to read it
  // now. False holds it back: the socket keeps its reading turn, unread,
  // until the sink calls ReadLoop::resume(ticket) to let the frame in (on
  // any thread; from the call on, before it returns false).
  virtual bool frameAnnounced(void* /*ticket*/, size_t /*length*/) { return true; }
  // A frame let in will not arrive: the read ended inside it.
  virtual void frameAbandoned(size_t /*length*/) {}
};

// The bytes a group of sockets (all the connections of one user) may have
// in flight: frames being read, from their header on, and frames arrived
// whose sink has not yet given them back (FrameChannel: once their delivery
// has run). A frame that does not fit waits, its socket unread, until
// enough comes back; frames wait in the order they were announced. A frame
// longer than the whole budget is let in when nothing else is in flight,
// so every frame the sockets' own limit allows passes in the end. Each
// frame in flight is either being read, within kFrameReadTimeout, or with
// its sink, so the bytes always come back.
//
// Thread safety: any thread (`mutex_`).
class ReadBudget {
 public:
  explicit ReadBudget(size_t limit) : limit_(limit) {}
  // Takes `bytes` for the frame of `ticket` when they fit; otherwise keeps
  // the ticket in line and returns false: ReadLoop::resume(ticket) follows
  // once the frame fits (its bytes then taken).
  bool take(void* ticket, size_t bytes);
  // Gives back the bytes of a frame, and lets in the frames now fitting.
  void give(size_t bytes);
  size_t limit() const { return limit_; }
  struct Usage {
    size_t inFlight = 0;    // bytes taken now
    size_t waiting = 0;     // frames held back now
    uint64_t heldBack = 0;  // frames held back so far
  };
  Usage usage() const;

 private:
  bool fits(size_t bytes) const { return held_ == 0 || bytes <= limit_ - std::min(held_, limit_); }
  const size_t limit_;
  mutable std::mutex mutex_;
  size_t held_ = 0;
  uint64_t heldBack_ = 0;
  struct Waiting {
    void* ticket;
    size_t bytes;
  };
  std::deque<Waiting> waiting_;
};

class FrameWriter;

class ReadLoop {
 public:
  static ReadLoop& instance();
  // True on a read thread (serving a socket or kept by a sink).
  static bool onLoopThread();

  // Starts reading `fd` for `sink`, which is held until readEnded has run;
  // a frame longer than `maxFrame` (at most kMaxArchiveSize) ends it.
  // A failure (nothing held) when the socket cannot be watched.
  Result<void> add(int fd, std::shared_ptr<FrameSink> sink, size_t maxFrame = kMaxArchiveSize);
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
  friend class FrameWriter;
  ReadLoop();
  // FrameWriter's side: watches `w`'s descriptor `fd` for room (EPOLLOUT,
  // once) with its deadline; `added` when `fd` is already in the set.
  // Under the writer's lock.
  bool watchWritable(FrameWriter* w, int fd, bool added);
  // Stops looking at `w`'s deadline (under the writer's lock).
  void unlinkWriter(FrameWriter* w);
  // Wakes a waiting read thread to look at the deadlines again.
  void wakeOne();
  // One read thread: waits on epoll and serves what it reports.
  void run();
  // Starts another read thread (under threadsMutex_).
  bool startThread();
  // Serves one entry whose turn this thread took (an epoll event, or the
  // ready list); `lastOfBatch`: no other entry waits for this thread.
  void serve(Entry* e, bool lastOfBatch);
  void service(Entry* e);
  // The frame of `e` is whole: hands it to the sink with the reading turn.
  void arrived(Entry* e);
  // Moves the bytes read past the frame just read whole to `e`'s carry;
  // false when `e` was finished for want of memory.
  bool keepExcess(Entry* e);
  // The socket's read side ended (or failed): finishes `e` with the reason.
  void streamEnded(Entry* e);
  void finish(Entry* e, const std::string& why, bool refused);
  // Takes `e` out of the entry list (under mutex_).
  void unlink(Entry* e);
  // Shuts the read side of the sockets whose frame missed its deadline,
  // and shuts down the sockets whose writer's frame missed its own; the
  // time until the next deadline in ms (-1: none), and whether a write's
  // deadline is among them.
  struct Due {
    int timeoutMs = -1;
    bool writes = false;
  };
  Due expireStalled();
  // After wake_ woke a thread: empties it and watches it again.
  void rearmWake();

  int epoll_ = -1;
  // Written to wake one waiting read thread, so that it looks at the
  // deadlines again (a thread kept by a sink no longer does) and serves
  // the ready entries.
  int wake_ = -1;
  // Entries whose frame has begun and not yet arrived whole (their inFrame).
  std::atomic<int> framesInFlight_{0};
  // Writers waiting for room, each with a deadline (the writers_ list).
  std::atomic<int> writesInFlight_{0};
  std::mutex mutex_;          // guards the entry and writer lists (not their state)
  Entry* entries_ = nullptr;  // intrusive list, see FrameIO.cpp
  FrameWriter* writers_ = nullptr;
  // Entries resumed with bytes already carried, for a read thread woken
  // through wake_ to serve (their socket is not armed meanwhile).
  Entry* ready_ = nullptr;
  std::mutex threadsMutex_;  // guards the two counts below
  int threads_ = 0;          // read threads started
  int reading_ = 0;          // read threads not kept by a sink
};

// The write side of one socket (see above). Frames go out in the order
// they were sent.
class FrameWriter : public std::enable_shared_from_this<FrameWriter> {
 public:
  // The outbox ended the connection, for the reason given: a frame past
  // kWriteTimeout, or a frame a full outbox could not take from a sender
  // that may not wait for room (see send).
  using Ended = std::function<void(const std::string& why)>;

  // For the socket `fd`, which the caller keeps open until close() has run.
  static std::shared_ptr<FrameWriter> make(int fd, Outbox::Limits limits = {});
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Set once, before the first send.
  void onEnded(Ended ended);

  // Queues one frame and writes what the socket takes at once; the rest
  // goes when the socket has room. When the outbox is full, a sender that
  // `mayWait` waits (on the process clock) up to kWriteTimeout for room;
  // one that may not gets false with ENOBUFS. False with errno set, and
  // nothing taken, when the frame is refused; once taken, a frame that is
  // never written whole is reported to its `failed` (with ETIMEDOUT past
  // its time, EPIPE or the socket's error otherwise).
  bool send(ArchiveBytes&& body, Outbox::Failed failed, bool mayWait);
  // The reading turn of `ticket` (ReadLoop::resume) once the outbox is not
  // full; at once when it is not, or when the writer is closed.
  void resumeReading(void* ticket);
  // No more writes: the frames queued are reported failed with `error`,
  // a held reading turn is given back (the socket, shut down by the
  // caller, then ends), waiting senders return. Idempotent.
  void close(int error);

 private:
  friend class ReadLoop;
  struct Effects;
  FrameWriter(int fd, Outbox::Limits limits) : fd_(fd), outbox_(limits) {}
  // On a read thread: the socket has room, failed, or was shut down.
  void writable();
  // Writes what the socket takes now; re-arms for the rest (under mutex_).
  void writeNow(Effects& effects);
  // Ends the writer with `error` (under mutex_); `why` for the ended
  // callback, empty when the end is not the outbox's verdict.
  void fail(Effects& effects, int error, std::string why);
  // After a write: what room makes possible (under mutex_).
  void roomMade(Effects& effects);
  // Runs what a call left to do, its lock let go.
  void run(Effects& effects);
  // The verdict on a frame past its time (under mutex_).
  std::string timedOut() const;

  const int fd_;
  mutable std::mutex mutex_;  // guards everything below but the loop's fields
  std::condition_variable room_;
  Outbox outbox_;
  Ended ended_;
  bool closed_ = false;
  int closedError_ = 0;
  void* parkedTicket_ = nullptr;  // a reading turn held back while full
  // While the read loop watches this writer for room: itself, so that the
  // event finds it alive.
  std::shared_ptr<FrameWriter> armed_;
  // A second descriptor of the socket for the loop's write turns (made at
  // the first one), and whether it is in the epoll set.
  int watchFd_ = -1;
  bool watchAdded_ = false;

  // The loop's fields, guarded by ReadLoop::mutex_ (the list) or atomic.
  FrameWriter* nextWriter_ = nullptr;
  FrameWriter* prevWriter_ = nullptr;
  bool linked_ = false;
  std::atomic<Clock::Duration::rep> deadline_{0};
  std::atomic<bool> expired_{false};
};

}  // namespace korv::ipc

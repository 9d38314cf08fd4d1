// Frames on a stream socket: a 4-byte little-endian length, then the body.
//
// Reading: one process-wide ReadLoop (epoll) reads every connection's
// socket without blocking and hands each whole frame to its FrameSink. What
// a peer can make it spend is bounded (each socket's bytes become frames
// in its FrameAssembler, FrameAssembler.h, which knows no socket):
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
//     (on the process clock, korv::Clock::get(); DeadlineScan.h); a half
//     frame that stalls ends the connection;
//   - a socket may be charged to a ReadAccount (ReadAccount.h) shared with
//     other sockets: the bytes it buffers are taken from the account before
//     they are read, and a frame handed to the sink stays charged until
//     resume; a socket whose account grants nothing is not read (parked)
//     until another socket of the account gives bytes back, or its frame's
//     deadline passes; one frame of the account at a time is read to its
//     end past the budget, so that the bytes always drain;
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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Mutex.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/Result.h"
#include "platform/ipc/FrameAssembler.h"
#include "platform/ipc/KeyedArchive.h"
#include "platform/ipc/Outbox.h"
#include "platform/ipc/ReadAccount.h"

namespace korv::ipc {

// A frame must arrive whole within this time of its first byte. A sender
// writes a frame in one go; on a loaded machine 64 MiB still arrive in well
// under a second, and the host gives up on an answer after 5 s anyway.
inline constexpr std::chrono::seconds kFrameReadTimeout{5};
// Threads the read loop may run on (see above). Beyond the first they start
// only as sinks keep threads for their frames, and are kept once started.
inline constexpr int kReadThreads = 4;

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

class FrameWriter;

class ReadLoop {
 public:
  static ReadLoop& instance();
  // True on a read thread (serving a socket or kept by a sink).
  static bool onLoopThread();

  // Starts reading `fd` for `sink`, which is held until readEnded has run;
  // a frame longer than `maxFrame` (at most kMaxArchiveSize) ends it. Its
  // bytes in flight are charged to `account` when one is given.
  // A failure (nothing held) when the socket cannot be watched.
  Result<void> add(int fd, std::shared_ptr<FrameSink> sink, size_t maxFrame = kMaxArchiveSize,
                   std::shared_ptr<ReadAccount> account = nullptr);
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
  friend class foundation::NoDestructor<ReadLoop>;
  ReadLoop();
  // FrameWriter's side: watches `w`'s descriptor `fd` for room (EPOLLOUT,
  // once) with its deadline; `added` when `fd` is already in the set.
  // Under the writer's lock.
  bool watchWritable(FrameWriter* w, int fd, bool added);
  // Stops looking at `w`'s deadline (under the writer's lock).
  void unlinkWriter(FrameWriter* w);
  // True on a read thread that looks at the deadlines before it waits
  // again (one not kept by a sink).
  static bool looksBeforeWaiting();
  // The epoll data of a writer's turn: its address tagged with the lowest
  // bit, beside the entries' and the wake-up's (nullptr).
  static void* tagWriter(FrameWriter* w);
  // Wakes a waiting read thread to look at the deadlines again.
  void wakeOne();
  // One read thread: waits on epoll and serves what it reports.
  void run();
  // Starts another read thread.
  bool startThread() KORV_REQUIRES(threadsMutex_);
  // Serves one entry whose turn this thread took (an epoll event, or the
  // ready list); `lastOfBatch`: no other entry waits for this thread.
  void serve(Entry* e, bool lastOfBatch);
  // Reads `e`'s frame on (from its carried bytes, then its socket) until it
  // is whole, the socket has nothing more, or the burst is spent.
  void service(Entry* e);
  // Hands `e`'s whole frame, and with it the reading turn, to its sink.
  void handFrame(Entry* e);
  // Takes up to `want` bytes from `e`'s account: what it grants (all of
  // `want` for the frame that leads the account), or 0 when it grants
  // nothing, `e` then parked (or, its frame past its deadline, finished).
  size_t charge(Entry* e, size_t want);
  // `e`'s frame no longer leads its account (given back, or ended).
  void stepDown(Entry* e);
  // Gives back what `e` has charged beyond what it holds.
  void settle(Entry* e);
  // `bytes` of `account` are given back: its parked sockets are read again.
  void release(ReadAccount& account, size_t bytes);
  // Puts `e` on the ready list (under mutex_), counted as work in hand for
  // idleness until a read thread takes it.
  void makeReady(Entry* e) KORV_REQUIRES(mutex_);
  // Gives `e`'s reading turn back to the loop: carried bytes are served
  // from the ready list, anything else when epoll reports the socket.
  void readAgain(Entry* e);
  // The socket's read side ended (or failed): finishes `e` with the reason.
  void streamEnded(Entry* e);
  void finish(Entry* e, std::string why, bool refused);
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

  foundation::FileHandle epoll_;
  // Written to wake one waiting read thread, so that it looks at the
  // deadlines again (a thread kept by a sink no longer does) and serves
  // the ready entries.
  foundation::FileHandle wake_;
  // Entries whose frame has begun and not yet arrived whole (their inFrame).
  std::atomic<int> framesInFlight_{0};
  // Writers waiting for room, each with a deadline (the writers_ list).
  std::atomic<int> writesInFlight_{0};
  // The entry and writer lists (not their state).
  foundation::Mutex mutex_;
  Entry* entries_ KORV_GUARDED_BY(mutex_) = nullptr;  // intrusive list, see FrameIO.cpp
  FrameWriter* writers_ KORV_GUARDED_BY(mutex_) = nullptr;
  // Entries resumed with bytes already carried, for a read thread woken
  // through wake_ to serve (their socket is not armed meanwhile).
  Entry* ready_ KORV_GUARDED_BY(mutex_) = nullptr;
  // Entries whose account granted nothing, until it gives bytes back.
  std::vector<Entry*> parked_ KORV_GUARDED_BY(mutex_);
  foundation::Mutex threadsMutex_;
  int threads_ KORV_GUARDED_BY(threadsMutex_) = 0;  // read threads started
  int reading_ KORV_GUARDED_BY(threadsMutex_) = 0;  // read threads not kept by a sink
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
  // Writes what the socket takes now; re-arms for the rest.
  void writeNow(Effects& effects) KORV_REQUIRES(mutex_);
  // Ends the writer with `error`; `why` for the ended callback, empty when
  // the end is not the outbox's verdict.
  void fail(Effects& effects, int error, std::string why) KORV_REQUIRES(mutex_);
  // After a write: what room makes possible.
  void roomMade(Effects& effects) KORV_REQUIRES(mutex_);
  // Runs what a call left to do, its lock let go.
  void run(Effects& effects);
  // The verdict on a frame past its time.
  std::string timedOut() const KORV_REQUIRES(mutex_);

  const int fd_;
  // Everything below but the loop's fields.
  mutable foundation::Mutex mutex_;
  std::condition_variable room_;
  Outbox outbox_ KORV_GUARDED_BY(mutex_);
  Ended ended_ KORV_GUARDED_BY(mutex_);
  bool closed_ KORV_GUARDED_BY(mutex_) = false;
  int closedError_ KORV_GUARDED_BY(mutex_) = 0;
  void* parkedTicket_ KORV_GUARDED_BY(mutex_) = nullptr;  // a reading turn held back while full
  // While the read loop watches this writer for room: itself, so that the
  // event finds it alive.
  std::shared_ptr<FrameWriter> armed_ KORV_GUARDED_BY(mutex_);
  // A second descriptor of the socket for the loop's write turns (made at
  // the first one), and whether it is in the epoll set.
  foundation::FileHandle watchFd_ KORV_GUARDED_BY(mutex_);
  bool watchAdded_ KORV_GUARDED_BY(mutex_) = false;

  // The loop's fields, guarded by ReadLoop::mutex_ (the list) or atomic.
  // (The analysis cannot name another object's lock here; ReadLoop's
  // functions that touch them hold it.) `loopFd_` is watchFd_'s number as
  // the list has it, for the deadline check, which holds the loop's lock
  // and not this writer's.
  FrameWriter* nextWriter_ = nullptr;
  FrameWriter* prevWriter_ = nullptr;
  bool linked_ = false;
  int loopFd_ = -1;
  std::atomic<Clock::Duration::rep> deadline_{0};
  std::atomic<bool> expired_{false};
};

}  // namespace korv::ipc

#include "platform/ipc/FrameIO.h"

#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/SequenceChecker.h"
#include "platform/ipc/KeyedArchive.h"

namespace korv::ipc {

namespace {

constexpr size_t kHeaderSize = 4;
// Bytes read from one socket per wake-up before the others get their turn.
constexpr size_t kReadBurst = 1u << 20;
// Events taken from epoll per wait.
constexpr int kEventBatch = 64;
// With a test clock installed, time moves when the test says so; deadlines
// are then looked at in real slices of this length.
constexpr int kTestClockSliceMs = 5;

// Whether this thread is a read thread serving a socket (not kept by a
// sink, see handOff), and whether that socket is the last of the events
// epoll gave it (only then may a sink keep it: the others are still to be
// read).
thread_local bool tReading = false;
thread_local bool tLastOfBatch = false;
// Whether this thread is a read thread, and whether a sink keeps it (see
// handOff): a read thread not kept looks at the deadlines again before it
// waits, so a deadline it makes needs no other thread woken.
thread_local bool tLoopThread = false;
thread_local bool tKept = false;

// Pieces of the outbox handed to one sendmsg.
constexpr size_t kWriteIov = 64;

// An epoll event's data: an Entry, the wake-up (nullptr), or a FrameWriter,
// whose address is tagged with its lowest bit.
void* tagWriter(FrameWriter* w) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(w) | 1u);
}
FrameWriter* writerOf(void* data) {
  const auto bits = reinterpret_cast<uintptr_t>(data);
  return (bits & 1u) ? reinterpret_cast<FrameWriter*>(bits & ~uintptr_t{1}) : nullptr;
}

// Milliseconds until `deadline` on `clock`, for a poll or epoll wait:
// rounded up, and at most one slice when the clock is not real time.
int waitMs(Clock& clock, Clock::TimePoint deadline) {
  const auto left = deadline - clock.now();
  if (left <= Clock::Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (&clock != &SystemClock::instance())
    return static_cast<int>(std::min<int64_t>(ms, kTestClockSliceMs));
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

}  // namespace

bool FrameBuffer::reserve(size_t n) {
  if (n <= capacity_) return true;
  void* p = std::realloc(data_, n);
  if (!p) return false;
  data_ = static_cast<uint8_t*>(p);
  capacity_ = n;
  return true;
}

// One watched socket. The read state belongs to whoever holds the reading
// turn: the read thread that epoll woke for it (EPOLLONESHOT: one at a
// time) until it re-arms the socket, the sink from frameArrived until
// resume. `next`/`prev` are guarded by ReadLoop::mutex_; `inFrame`,
// `deadline` and `expired` are also read by the stalled-frame check.
struct ReadLoop::Entry {
  int fd = -1;
  std::shared_ptr<FrameSink> sink;
  uint8_t header[kHeaderSize] = {};
  size_t headerGot = 0;
  size_t length = 0;                  // of the frame being read once its header is parsed, else 0
  size_t maxFrame = kMaxArchiveSize;  // the longest frame this socket may send
  FrameBuffer body;
  // Bytes read past the last frame's end (the peer's next frames), taken
  // before the socket is read again; at most kInitialFrameBuffer.
  FrameBuffer carry;
  size_t carryAt = 0;                             // the first byte not yet taken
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

ReadLoop& ReadLoop::instance() {
  // Never destroyed: the read threads run until the process exits.
  static foundation::NoDestructor<ReadLoop> loop;
  return *loop;
}

ReadLoop::ReadLoop() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return;
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = nullptr;  // not an entry
  foundation::MutexLock lock(threadsMutex_);
  if (!wake_ || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0 || !startThread()) {
    wake_.reset();
    epoll_.reset();  // add() then fails: no thread would ever read
    return;
  }
  // Events the kernel holds for the set and no read thread has taken yet
  // (the epoll descriptor is readable) are work in hand for idleness.
  dispatch::addPendingProbe([fd = epoll_.get()] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  });
}

bool ReadLoop::startThread() {
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++threads_;
  ++reading_;
  return true;
}

Result<void> ReadLoop::add(int fd, std::shared_ptr<FrameSink> sink, size_t maxFrame) {
  if (!epoll_) return Failure{"no event loop"};
  auto* e = new Entry;
  e->fd = fd;
  e->maxFrame = std::min(maxFrame, kMaxArchiveSize);
  e->sink = std::move(sink);
  {
    foundation::MutexLock lock(mutex_);
    e->next = entries_;
    if (entries_) entries_->prev = e;
    entries_ = e;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = e;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    unlink(e);
    delete e;
    return Failure{std::string("epoll: ") + std::strerror(err)};
  }
  return {};
}

void ReadLoop::resume(void* ticket) {
  auto* e = static_cast<Entry*>(ticket);
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(e->turn);
  KORV_DETACH_FROM_SEQUENCE(e->turn);
  if (e->carry.size() > 0) {
    // Bytes of the next frame are already read: the socket may never report
    // them. A read thread is woken to serve the entry; the entry counts as
    // work in hand until it has been taken from the list.
    dispatch::beginWork();
    {
      foundation::MutexLock lock(mutex_);
      e->nextReady = ready_;
      ready_ = e;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof(one));
    return;
  }
  const int fd = e->fd;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = e;
  e->arms.fetch_add(1, std::memory_order_release);
  // From here the loop may serve, finish and free `e`: only `fd` is used.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
}

bool ReadLoop::onLoopThread() {
  return tLoopThread;
}

void ReadLoop::run() {
  tLoopThread = true;
  epoll_event events[kEventBatch];
  for (;;) {
    const Due due = expireStalled();
    int n;
    if (due.writes) {
      // A test clock learns that this thread waits on it for a write's
      // deadline.
      Clock::ExternalWait counted(Clock::get());
      n = ::epoll_wait(epoll_.get(), events, kEventBatch, due.timeoutMs);
    } else {
      n = ::epoll_wait(epoll_.get(), events, kEventBatch, due.timeoutMs);
    }
    // What epoll reported is work in hand until served: idleness (see
    // dispatch::testing::idle) waits for it.
    std::optional<dispatch::ScopedWork> serving;
    if (n > 0) serving.emplace();
    for (int i = 0; i < n; ++i) {
      const bool last = i == n - 1;
      if (FrameWriter* w = writerOf(events[i].data.ptr)) {
        w->writable();
        continue;
      }
      if (auto* e = static_cast<Entry*>(events[i].data.ptr)) {
        serve(e, last);
        continue;
      }
      // The wake-up: the deadlines are looked at again before the next
      // wait, and the entries with carried bytes are served.
      rearmWake();
      Entry* ready;
      {
        foundation::MutexLock lock(mutex_);
        ready = std::exchange(ready_, nullptr);
      }
      while (ready) {
        Entry* e = std::exchange(ready, ready->nextReady);
        serve(e, last && !ready);
        dispatch::endWork();  // taken over by `serving` above
      }
    }
  }
}

void ReadLoop::serve(Entry* e, bool lastOfBatch) {
  tLastOfBatch = lastOfBatch;
  tReading = true;
  service(e);
  if (!tReading) {
    // The sink kept this thread for its frame (handOff): back to reading.
    foundation::MutexLock lock(threadsMutex_);
    ++reading_;
  }
  tReading = false;
  tKept = false;
  tLastOfBatch = false;
}

bool ReadLoop::handOff() {
  if (!tReading || !tLastOfBatch) return false;
  {
    foundation::MutexLock lock(threadsMutex_);
    // Another thread must stay waiting on epoll while this one is kept.
    if (reading_ < 2 && (threads_ >= kReadThreads || !startThread())) return false;
    --reading_;
  }
  tReading = false;
  tKept = true;
  // This thread may have started frames (or left writes waiting) whose
  // deadlines the others, waiting since before, do not know of: one of them
  // wakes to look.
  if (framesInFlight_.load(std::memory_order_relaxed) > 0 ||
      writesInFlight_.load(std::memory_order_relaxed) > 0)
    wakeOne();
  return true;
}

void ReadLoop::wakeOne() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof(one));
}

bool ReadLoop::watchWritable(FrameWriter* w, int fd, bool added) {
  if (!epoll_) {
    errno = EBADF;
    return false;
  }
  {
    foundation::MutexLock lock(mutex_);
    w->prevWriter_ = nullptr;
    w->nextWriter_ = writers_;
    if (writers_) writers_->prevWriter_ = w;
    writers_ = w;
    w->linked_ = true;
    w->loopFd_ = fd;
  }
  writesInFlight_.fetch_add(1, std::memory_order_relaxed);
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.ptr = tagWriter(w);
  if (::epoll_ctl(epoll_.get(), added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    unlinkWriter(w);
    errno = err;
    return false;
  }
  // The waiting threads do not know this deadline yet; a read thread that
  // is not kept looks before it waits again.
  if (!tLoopThread || tKept) wakeOne();
  return true;
}

void ReadLoop::unlinkWriter(FrameWriter* w) {
  foundation::MutexLock lock(mutex_);
  if (!w->linked_) return;
  if (w->prevWriter_)
    w->prevWriter_->nextWriter_ = w->nextWriter_;
  else
    writers_ = w->nextWriter_;
  if (w->nextWriter_) w->nextWriter_->prevWriter_ = w->prevWriter_;
  w->linked_ = false;
  writesInFlight_.fetch_sub(1, std::memory_order_relaxed);
}

void ReadLoop::rearmWake() {
  uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof(count));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = nullptr;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, wake_.get(), &ev);
}

ReadLoop::Due ReadLoop::expireStalled() {
  Clock& clock = Clock::get();
  const auto now = clock.now();
  int timeout = -1;
  Due due;
  foundation::MutexLock lock(mutex_);
  for (Entry* e = entries_; e; e = e->next) {
    if (!e->inFrame.load(std::memory_order_acquire) || e->expired.load(std::memory_order_relaxed))
      continue;
    const Clock::TimePoint deadline{Clock::Duration{e->deadline.load(std::memory_order_relaxed)}};
    if (deadline <= now) {
      // Whichever thread holds or next takes the socket's turn sees the end
      // of the stream and ends the connection; the entry is not touched
      // here beyond this (another thread may be reading it). The entry
      // stays listed, and its socket open, until that thread has finished
      // it, which unlinks it under this lock.
      e->expired.store(true, std::memory_order_relaxed);
      ::shutdown(e->fd, SHUT_RD);
      continue;
    }
    const int ms = waitMs(clock, deadline);
    timeout = timeout < 0 ? ms : std::min(timeout, ms);
  }
  for (FrameWriter* w = writers_; w; w = w->nextWriter_) {
    if (w->expired_.load(std::memory_order_relaxed)) continue;
    const Clock::TimePoint deadline{Clock::Duration{w->deadline_.load(std::memory_order_relaxed)}};
    if (deadline <= now) {
      // The writer's event then fires (the socket hung up), and the thread
      // that serves it ends the connection; nothing else is touched here.
      w->expired_.store(true, std::memory_order_relaxed);
      ::shutdown(w->loopFd_, SHUT_RDWR);
      continue;
    }
    const int ms = waitMs(clock, deadline);
    timeout = timeout < 0 ? ms : std::min(timeout, ms);
    due.writes = true;
  }
  due.timeoutMs = timeout;
  return due;
}

namespace {

// Takes up to `want` of the bytes carried past `e`'s last frame into `into`.
size_t takeCarried(ReadLoop::Entry* e, uint8_t* into, size_t want) {
  const size_t n = std::min(want, e->carry.size() - e->carryAt);
  std::memcpy(into, e->carry.data() + e->carryAt, n);
  e->carryAt += n;
  if (e->carryAt == e->carry.size()) {
    e->carry.clear();
    e->carryAt = 0;
  }
  return n;
}

}  // namespace

void ReadLoop::service(Entry* e) {
  (void)e->arms.load(std::memory_order_acquire);
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(e->turn);
  size_t budget = kReadBurst;
  for (;;) {
    if (e->headerGot == 0) {
      // A frame's start. The last frame's buffer, when the sink left a small
      // one, takes this frame too; it always holds kInitialFrameBuffer.
      if (e->body.capacity() > kInitialFrameBuffer)
        e->body = FrameBuffer();
      else
        e->body.clear();
      if (!e->body.reserve(kInitialFrameBuffer)) {
        finish(e, "no memory for a frame", true);
        return;
      }
    }
    ssize_t r;
    if (e->headerGot == 0 && e->carry.size() == 0) {
      // The header and as much of the body as the buffer holds in one read:
      // a small frame takes a single call. Bytes past the frame's end are
      // carried to the next (see keepExcess()).
      iovec iov[2] = {{e->header, kHeaderSize}, {e->body.data(), e->body.capacity()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      r = ::recvmsg(e->fd, &msg, MSG_DONTWAIT);
      if (r > 0) {
        const auto got = static_cast<size_t>(r);
        e->headerGot = std::min(got, kHeaderSize);
        e->body.grew(got - e->headerGot);
      }
    } else {
      const bool forHeader = e->headerGot < kHeaderSize;
      uint8_t* into;
      size_t want;
      if (forHeader) {
        into = e->header + e->headerGot;
        want = kHeaderSize - e->headerGot;
      } else {
        if (e->body.size() == e->body.capacity()) {
          const size_t target = std::min(e->length, 2 * e->body.capacity());
          if (!e->body.reserve(target)) {
            finish(e, "no memory for a frame of " + std::to_string(e->length) + " bytes", true);
            return;
          }
        }
        into = e->body.data() + e->body.size();
        // The buffer may hold more than this frame: never read past its end.
        want = std::min({e->body.capacity(), e->length, e->body.size() + budget}) - e->body.size();
      }
      // What was read past the last frame comes before the socket.
      r = e->carry.size() > 0 ? static_cast<ssize_t>(takeCarried(e, into, want))
                              : ::recv(e->fd, into, want, MSG_DONTWAIT);
      if (r > 0) {
        if (forHeader)
          e->headerGot += static_cast<size_t>(r);
        else
          e->body.grew(static_cast<size_t>(r));
      }
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        resume(e);
        return;
      }
      streamEnded(e);
      return;
    }
    if (r == 0) {
      streamEnded(e);
      return;
    }
    if (!e->inFrame.load(std::memory_order_relaxed)) {
      const auto deadline = Clock::get().now() + kFrameReadTimeout;
      e->deadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
      e->inFrame.store(true, std::memory_order_release);  // after its deadline
      framesInFlight_.fetch_add(1, std::memory_order_relaxed);
    }
    budget -= std::min(budget, static_cast<size_t>(r));
    if (e->headerGot < kHeaderSize) continue;
    if (e->length == 0) {
      uint32_t le;
      std::memcpy(&le, e->header, sizeof(le));
      e->length = le32toh(le);
      if (e->length == 0 || e->length > e->maxFrame) {
        finish(e,
               "frame of " + std::to_string(e->length) + " bytes refused (limit " +
                   std::to_string(e->maxFrame) + ")",
               true);
        return;
      }
      if (e->body.size() > e->length && !keepExcess(e)) return;
    }
    if (e->body.size() == e->length) {
      e->headerGot = 0;
      e->length = 0;
      e->inFrame.store(false, std::memory_order_relaxed);
      framesInFlight_.fetch_sub(1, std::memory_order_relaxed);
      // The sink holds the reading turn (and `e`) from here until resume(e):
      // nothing here touches `e` after the call.
      KORV_DETACH_FROM_SEQUENCE(e->turn);
      e->sink->frameArrived(e, e->body);
      return;
    }
    if (budget == 0) {
      resume(e);  // data left: epoll reports it again after the others
      return;
    }
  }
}

bool ReadLoop::keepExcess(Entry* e) {
  // Only a frame's first read, from the socket, reads past the frame: the
  // carry is empty then.
  const size_t extra = e->body.size() - e->length;
  if (!e->carry.reserve(kInitialFrameBuffer)) {
    finish(e, "no memory for a frame", true);
    return false;
  }
  std::memcpy(e->carry.data(), e->body.data() + e->length, extra);
  e->carry.grew(extra);
  e->carryAt = 0;
  e->body.shrinkTo(e->length);
  return true;
}

void ReadLoop::streamEnded(Entry* e) {
  if (e->expired.load(std::memory_order_relaxed)) {
    const size_t got = e->headerGot < kHeaderSize ? e->headerGot : kHeaderSize + e->body.size();
    finish(e,
           "frame stalled: " + std::to_string(got) + " bytes arrived within " +
               std::to_string(kFrameReadTimeout.count()) + " s",
           true);
    return;
  }
  const bool inFrame = e->inFrame.load(std::memory_order_relaxed);
  finish(e, inFrame ? "the stream ended inside a frame" : std::string(), false);
}

void ReadLoop::unlink(Entry* e) {
  foundation::MutexLock lock(mutex_);
  if (e->prev)
    e->prev->next = e->next;
  else
    entries_ = e->next;
  if (e->next) e->next->prev = e->prev;
}

void ReadLoop::finish(Entry* e, const std::string& why, bool refused) {
  if (e->inFrame.load(std::memory_order_relaxed))
    framesInFlight_.fetch_sub(1, std::memory_order_relaxed);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, e->fd, nullptr);
  unlink(e);
  auto sink = std::move(e->sink);
  delete e;
  sink->readEnded(why, refused);
  // `sink` may be the last reference to its connection: it ends here, on
  // this thread, outside the lock.
}

// What a writer's call leaves to do once its lock is let go: callbacks and
// a reading turn to give back.
struct FrameWriter::Effects {
  FrameWriter::Ended ended;
  std::string why;
  std::vector<Outbox::Failed> failed;
  int error = 0;
  void* ticket = nullptr;
};

std::shared_ptr<FrameWriter> FrameWriter::make(int fd, Outbox::Limits limits) {
  return std::shared_ptr<FrameWriter>(new FrameWriter(fd, limits));
}

FrameWriter::~FrameWriter() {
  // Not watched any more (a watched writer holds itself): only the
  // descriptor is left to remove.
  if (watchFd_ && watchAdded_) {
    ::epoll_ctl(ReadLoop::instance().epoll_.get(), EPOLL_CTL_DEL, watchFd_.get(), nullptr);
  }
}

void FrameWriter::onEnded(Ended ended) {
  foundation::MutexLock lock(mutex_);
  ended_ = std::move(ended);
}

bool FrameWriter::send(ArchiveBytes&& body, Outbox::Failed failed, bool mayWait) {
  Effects effects;
  {
    foundation::UniqueLock lock(mutex_);
    if (!closed_ && outbox_.full()) {
      if (!mayWait) {
        errno = ENOBUFS;
        return false;
      }
      const bool room = Clock::get().waitOn(
          lock.native(), room_, kWriteTimeout,
          [this]() KORV_REQUIRES(mutex_) { return closed_ || !outbox_.full(); });
      if (!room) {
        errno = ETIMEDOUT;
        return false;
      }
    }
    if (closed_) {
      errno = closedError_ != 0 ? closedError_ : EPIPE;
      return false;
    }
    // Whoever wrote before left nothing: nobody else is writing now.
    const bool idle = outbox_.empty();
    outbox_.offer(std::move(body), std::move(failed));
    if (idle) writeNow(effects);
  }
  run(effects);
  return true;
}

void FrameWriter::resumeReading(void* ticket) {
  {
    foundation::MutexLock lock(mutex_);
    if (!closed_ && outbox_.full()) {
      parkedTicket_ = ticket;
      return;
    }
  }
  ReadLoop::instance().resume(ticket);
}

void FrameWriter::close(int error) {
  Effects effects;
  {
    foundation::MutexLock lock(mutex_);
    if (closed_) return;
    // The socket shut down for a frame past its time wakes the reader too,
    // whose end may come here first: the verdict is given all the same.
    if (expired_.load(std::memory_order_relaxed))
      fail(effects, ETIMEDOUT, timedOut());
    else
      fail(effects, error, "");  // no verdict of the outbox: the caller ends it
  }
  run(effects);
}

std::string FrameWriter::timedOut() const {
  return "the peer did not take a frame within " + std::to_string(kWriteTimeout.count()) +
         " s of its first byte (" + std::to_string(outbox_.frames()) + " frames, " +
         std::to_string(outbox_.bytes()) + " bytes not written)";
}

void FrameWriter::writable() {
  // Declared first, released last: the event held this writer alive, and
  // the channel may be gone.
  std::shared_ptr<FrameWriter> keep;
  Effects effects;
  {
    foundation::MutexLock lock(mutex_);
    keep = std::move(armed_);
    ReadLoop::instance().unlinkWriter(this);
    if (!closed_) {
      if (expired_.load(std::memory_order_relaxed)) {
        fail(effects, ETIMEDOUT, timedOut());
      } else {
        writeNow(effects);
      }
    }
  }
  run(effects);
}

void FrameWriter::writeNow(Effects& effects) {
  Clock& clock = Clock::get();
  for (;;) {
    iovec iov[kWriteIov];
    const size_t count = outbox_.pending(iov, kWriteIov);
    if (count == 0) break;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      outbox_.wrote(static_cast<size_t>(n), clock.now());
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      fail(effects, errno, "");
      return;
    }
    // No room: the loop writes the rest when there is, by the head's
    // deadline (its time starts with this attempt when it had not).
    outbox_.wrote(0, clock.now());
    if (!watchFd_) {
      watchFd_.reset(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
      if (!watchFd_) {
        fail(effects, errno, "");
        return;
      }
    }
    deadline_.store(outbox_.deadline()->time_since_epoch().count(), std::memory_order_relaxed);
    armed_ = shared_from_this();
    if (!ReadLoop::instance().watchWritable(this, watchFd_.get(), watchAdded_)) {
      armed_.reset();
      fail(effects, errno, "");
      return;
    }
    watchAdded_ = true;
    break;
  }
  roomMade(effects);
}

void FrameWriter::roomMade(Effects& effects) {
  if (outbox_.full()) return;
  effects.ticket = std::exchange(parkedTicket_, nullptr);
  room_.notify_all();
}

void FrameWriter::fail(Effects& effects, int error, std::string why) {
  if (closed_) return;
  closed_ = true;
  closedError_ = error;
  effects.failed = outbox_.clear();
  effects.error = error;
  effects.ticket = std::exchange(parkedTicket_, nullptr);
  if (!why.empty() && ended_) {
    effects.ended = ended_;
    effects.why = std::move(why);
  }
  room_.notify_all();
  // Whatever reads or waits on the socket sees its end; a watched writer's
  // event fires and lets it go.
  ::shutdown(fd_, SHUT_RDWR);
}

void FrameWriter::run(Effects& effects) {
  if (effects.ended) effects.ended(effects.why);
  for (auto& failed : effects.failed) failed(effects.error);
  if (effects.ticket) ReadLoop::instance().resume(effects.ticket);
}

}  // namespace korv::ipc

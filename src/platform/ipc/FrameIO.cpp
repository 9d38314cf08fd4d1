#include "platform/ipc/FrameIO.h"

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
#include <optional>
#include <system_error>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/SequenceChecker.h"
#include "platform/ipc/FrameAssembler.h"
#include "platform/ipc/KeyedArchive.h"
#include "platform/ipc/ReadLoopEntry.h"

namespace korv::ipc {

namespace {

// Bytes read from one socket per wake-up before the others get their turn.
constexpr size_t kReadBurst = 1u << 20;
// Events taken from epoll per wait.
constexpr int kEventBatch = 64;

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

// An epoll event's data: an Entry, the wake-up (nullptr), or a FrameWriter,
// whose address is tagged with its lowest bit (ReadLoop::tagWriter).
FrameWriter* writerOf(void* data) {
  const auto bits = reinterpret_cast<uintptr_t>(data);
  return (bits & 1u) ? reinterpret_cast<FrameWriter*>(bits & ~uintptr_t{1}) : nullptr;
}

}  // namespace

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

Result<void> ReadLoop::add(int fd, std::shared_ptr<FrameSink> sink, size_t maxFrame,
                           std::shared_ptr<ReadAccount> account) {
  if (!epoll_) return Failure{"no event loop"};
  auto* e = new Entry(std::min(maxFrame, kMaxArchiveSize));
  e->fd = fd;
  e->account = std::move(account);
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
  e->frames.next();
  if (e->account) {
    // The frame is no longer in flight; when it led its account past the
    // budget, another may now.
    stepDown(e);
    settle(e);
  }
  readAgain(e);
}

void ReadLoop::makeReady(Entry* e) {
  // Work in hand from here until a read thread has taken it from the list.
  dispatch::beginWork();
  e->nextReady = ready_;
  ready_ = e;
}

void ReadLoop::readAgain(Entry* e) {
  KORV_DETACH_FROM_SEQUENCE(e->turn);
  if (e->frames.carrying()) {
    // Bytes of the next frame are already read: the socket may never report
    // them. A read thread is woken to serve the entry.
    {
      foundation::MutexLock lock(mutex_);
      makeReady(e);
    }
    wakeOne();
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

bool ReadLoop::looksBeforeWaiting() {
  return tLoopThread && !tKept;
}

void* ReadLoop::tagWriter(FrameWriter* w) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(w) | 1u);
}

void ReadLoop::run() {
  tLoopThread = true;
  epoll_event events[kEventBatch];
  for (;;) {
    const Due due = expireStalled();
    // A test clock learns that this thread waits on it for a write's
    // deadline.
    std::optional<Clock::ExternalWait> counted;
    if (due.writes) counted.emplace(Clock::get());
    const int n = ::epoll_wait(epoll_.get(), events, kEventBatch, due.timeoutMs);
    counted.reset();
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

void ReadLoop::rearmWake() {
  uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof(count));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = nullptr;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, wake_.get(), &ev);
}

namespace {

// Reads the socket into `space` without blocking: the bytes read, 0 at the
// stream's end, -1 with errno.
ssize_t receive(int fd, FrameAssembler::Space& space) {
  if (space.pieces == 1)
    return ::recv(fd, space.piece[0].iov_base, space.piece[0].iov_len, MSG_DONTWAIT);
  msghdr msg{};
  msg.msg_iov = space.piece;
  msg.msg_iovlen = static_cast<size_t>(space.pieces);
  return ::recvmsg(fd, &msg, MSG_DONTWAIT);
}

}  // namespace

void ReadLoop::service(Entry* e) {
  (void)e->arms.load(std::memory_order_acquire);
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(e->turn);
  size_t burst = kReadBurst;
  for (;;) {
    FrameAssembler::Step step;
    if (e->frames.carrying()) {
      // What was read past the last frame comes before the socket.
      step = e->frames.takeCarried();
      if (e->account) settle(e);  // carried bytes taken into the header
    } else {
      size_t want = e->frames.wanted(burst);
      if (want > 0 && e->account && (want = charge(e, want)) == 0) return;
      FrameAssembler::Space space;
      if (!e->frames.prepare(space, want)) {
        finish(e, e->frames.why(), true);
        return;
      }
      const ssize_t r = receive(e->fd, space);
      if (e->account) settle(e);  // what the read did not fill goes back
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        readAgain(e);
        return;
      }
      if (r <= 0) {
        streamEnded(e);
        return;
      }
      step = e->frames.received(static_cast<size_t>(r));
      burst -= std::min(burst, static_cast<size_t>(r));
    }
    if (!e->inFrame.load(std::memory_order_relaxed)) {
      const auto deadline = Clock::get().now() + kFrameReadTimeout;
      e->deadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
      e->inFrame.store(true, std::memory_order_release);  // after its deadline
      framesInFlight_.fetch_add(1, std::memory_order_relaxed);
    }
    if (step == FrameAssembler::Step::Refused) {
      finish(e, e->frames.why(), true);
      return;
    }
    if (step == FrameAssembler::Step::Frame) {
      handFrame(e);
      return;
    }
    if (burst == 0) {
      readAgain(e);  // data left: epoll reports it again after the others
      return;
    }
  }
}

void ReadLoop::handFrame(Entry* e) {
  e->inFrame.store(false, std::memory_order_relaxed);
  framesInFlight_.fetch_sub(1, std::memory_order_relaxed);
  // The sink holds the reading turn (and `e`) from here until resume(e):
  // nothing here touches `e` after the call.
  KORV_DETACH_FROM_SEQUENCE(e->turn);
  e->sink->frameArrived(e, e->frames.frame());
}

void ReadLoop::streamEnded(Entry* e) {
  if (e->expired.load(std::memory_order_relaxed)) {
    const size_t got = e->frames.got();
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

void ReadLoop::finish(Entry* e, std::string why, bool refused) {
  if (e->inFrame.load(std::memory_order_relaxed))
    framesInFlight_.fetch_sub(1, std::memory_order_relaxed);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, e->fd, nullptr);
  unlink(e);
  if (e->account) {
    stepDown(e);
    if (e->charged > 0) release(*e->account, e->charged);
  }
  auto sink = std::move(e->sink);
  delete e;
  sink->readEnded(why, refused);
  // `sink` may be the last reference to its connection: it ends here, on
  // this thread, outside the lock.
}

}  // namespace korv::ipc

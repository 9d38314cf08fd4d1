// The write side of a socket (FrameIO.h): frames go out at once as far as
// the socket takes them; the rest waits in the outbox for the read loop's
// EPOLLOUT turn, within kWriteTimeout.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/ipc/FrameIO.h"

namespace korv::ipc {

namespace {

// Pieces of the outbox handed to one sendmsg.
constexpr size_t kWriteIov = 64;

}  // namespace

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
  if (!looksBeforeWaiting()) wakeOne();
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

#include "platform/dispatch/ProcessSource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/NoDestructor.h"
#include "platform/security/AuditToken.h"

namespace korv::dispatch {

namespace {

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

// The sources whose watcher runs, for idleness (dispatch::testing::idle): a
// source whose process has exited and whose delivery is not queued yet
// holds work the kernel gave it. A pidfd stays readable once its process
// has exited, so the source counts as pending from the exit until its
// watcher has queued the delivery (work in hand from then on) and left.
class ProcessSource::Watching {
 public:
  static Watching& instance() {
    // Never destroyed: watcher threads may use it until the process exits.
    static foundation::NoDestructor<Watching> watching;
    static const bool probed = [] {
      addPendingProbe([] { return watching->pending(); });
      return true;
    }();
    (void)probed;
    return *watching;
  }
  void add(ProcessSource* source) {
    foundation::MutexLock lock(mutex_);
    sources_.push_back(source);
  }
  void remove(ProcessSource* source) {
    foundation::MutexLock lock(mutex_);
    std::erase(sources_, source);
  }

 private:
  bool pending() {
    foundation::MutexLock lock(mutex_);
    for (const ProcessSource* s : sources_) {
      if (s->cancelled_) continue;
      // A pid that named no process fires at once; the start-time watch of
      // a system without pidfd counts as waiting on the outside.
      if (!s->pidfd_) {
        if (s->pidfdError_ == ESRCH || s->pid_ <= 0) return true;
        continue;
      }
      pollfd p{s->pidfd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return true;
    }
    return false;
  }

  foundation::Mutex mutex_;
  std::vector<const ProcessSource*> sources_ KORV_GUARDED_BY(mutex_);
};

std::optional<PinnedProcess> PinnedProcess::open(pid_t pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return std::nullopt;
  }
  foundation::FileHandle fd(pidfdOpen(pid));
  if (!fd) return std::nullopt;
  return PinnedProcess(pid, std::move(fd));
}

bool PinnedProcess::isAlive() const {
  if (!fd_) return false;
  // Signal 0 only checks. EPERM (a process of another user, such as a root
  // service) still proves that it exists; ESRCH means it was reaped.
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), 0, nullptr, 0) == 0) return true;
  return errno == EPERM;
}

std::shared_ptr<ProcessSource> ProcessSource::create(PinnedProcess process,
                                                     std::shared_ptr<SerialQueue> queue) {
  return std::shared_ptr<ProcessSource>(new ProcessSource(std::move(process), std::move(queue)));
}

ProcessSource::ProcessSource(PinnedProcess process, std::shared_ptr<SerialQueue> queue)
    : pid_(process.pid()), queue_(std::move(queue)), pidfd_(process.release()) {
  // A pin that holds nothing watches nothing: it fires at once, as a pid
  // that named no process does.
  if (!pidfd_) pidfdError_ = ESRCH;
}

std::shared_ptr<ProcessSource> ProcessSource::create(pid_t pid,
                                                     std::shared_ptr<SerialQueue> queue) {
  return std::shared_ptr<ProcessSource>(new ProcessSource(pid, std::move(queue)));
}

ProcessSource::ProcessSource(pid_t pid, std::shared_ptr<SerialQueue> queue)
    : pid_(pid), queue_(std::move(queue)) {
  // Pinned now, while `pid` still names the process the caller means: a
  // pid opened later, on the watcher thread, could name a newer process
  // that reused it.
  if (pid_ > 0) {
    pidfd_.reset(pidfdOpen(pid_));
    if (!pidfd_) {
      pidfdError_ = errno;
      if (pidfdError_ != ESRCH) startTime_ = security::processStartTime(pid_);
    }
  }
}

void ProcessSource::setEventHandler(Task handler) {
  foundation::MutexLock lock(mutex_);
  handler_ = std::move(handler);
}

void ProcessSource::resume() {
  foundation::MutexLock lock(mutex_);
  if (resumed_ || cancelled_) return;
  resumed_ = true;
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The thread holds the source: a resumed source lives until it fires or
  // is cancelled.
  Watching::instance().add(this);
  std::thread([self = shared_from_this()] {
    self->watch();
    Watching::instance().remove(self.get());
  }).detach();
}

void ProcessSource::cancel() {
  cancelled_.store(true);
  foundation::MutexLock lock(mutex_);
  if (wakeFd_) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_.get(), &one, sizeof one);
  }
}

void ProcessSource::watch() {
  int wake;
  {
    foundation::MutexLock lock(mutex_);
    wake = wakeFd_.get();
  }
  if (!pidfd_ && pid_ > 0 && pidfdError_ != ESRCH) {
    // No pidfd (an old kernel, or out of descriptors): watch the start time
    // read when the source was made, which changes or vanishes when the
    // process exits. 50 ms keeps the delay small at negligible cost.
    for (;;) {
      if (cancelled_) return;
      auto now = security::processStartTime(pid_);
      if (!startTime_ || !now || now != startTime_) break;
      pollfd p{wake, POLLIN, 0};
      ::poll(&p, wake >= 0 ? 1 : 0, 50);
    }
    deliver();
    return;
  }
  if (pidfd_) {
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, wake >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // treated as gone: better a spurious exit than a silent watch
      if (fds[0].revents) break;
      if (cancelled_) return;
    }
  }
  // A pid that named no process when the source was made lands here at once.
  deliver();
}

void ProcessSource::deliver() {
  if (cancelled_) return;
  queue_->async([self = shared_from_this()] {
    Task handler;
    {
      foundation::MutexLock lock(self->mutex_);
      // Decided under the lock that cancel() also takes, so a cancel that
      // returned before this point stops the handler.
      if (self->cancelled_) return;
      handler = self->handler_;
    }
    if (handler) handler();
  });
}

}  // namespace korv::dispatch

// A process-exit source, the stand-in for a dispatch source of the process
// type with the exit event mask.
//
// create() pins the process with pidfd_open at once, so the source watches
// the process the pid named when it was made, even if that process is gone
// and its pid reused before resume(). A caller that checked a process's
// identity pins it first (PinnedProcess), checks it through that pin, and
// hands the very descriptor to create(), so that what it checked is what is
// watched. After resume() a watcher thread of the
// source waits for that process to exit (poll on the pidfd) and then runs
// the event handler once on the target queue. A pid that named no process
// at creation fires promptly.
//
//   create --setEventHandler--> resume --(exit)--> handler on the queue
//                                  \--cancel--> no handler starts any more
//
// Ownership: the source keeps its queue alive. A resumed source that is
// dropped without cancel() keeps watching (its thread holds it) and fires
// when the process exits, as a resumed dispatch source does.
//
// Idleness: a source whose process has exited counts as work in hand
// (dispatch::testing::idle) until its delivery is queued.
//
// Thread safety: every member may be called from any thread, including from
// the handler itself. `cancelled_` is atomic; the handler and the watcher
// state sit under `mutex_`.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Mutex.h"

namespace korv::dispatch {

// A process held by a pidfd: the descriptor names that one process for as
// long as it is open, whatever later gets its pid. Move-only.
class PinnedProcess {
 public:
  PinnedProcess() = default;

  // pidfd_open(pid); nullopt (errno set: ESRCH when no process has that
  // pid) when it cannot.
  static std::optional<PinnedProcess> open(pid_t pid);

  pid_t pid() const { return pid_; }
  int fd() const { return fd_.get(); }
  // True while the pinned process has not been reaped, so its pid still
  // names it: what /proc/<pid> said before this call was about it. A zombie
  // counts as alive (its pid is not free yet).
  bool isAlive() const;
  // Hands the descriptor over; this object holds nothing afterwards.
  foundation::FileHandle release() { return std::move(fd_); }

 private:
  PinnedProcess(pid_t pid, foundation::FileHandle fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_ = 0;
  foundation::FileHandle fd_;
};

class ProcessSource : public std::enable_shared_from_this<ProcessSource> {
 public:
  static std::shared_ptr<ProcessSource> create(pid_t pid, std::shared_ptr<SerialQueue> queue);
  // Watches the process `process` holds, through its own descriptor (taken
  // over by the source).
  static std::shared_ptr<ProcessSource> create(PinnedProcess process,
                                               std::shared_ptr<SerialQueue> queue);
  ~ProcessSource() = default;
  ProcessSource(const ProcessSource&) = delete;
  ProcessSource& operator=(const ProcessSource&) = delete;

  void setEventHandler(Task handler);
  // Starts the watch; later calls do nothing.
  void resume();
  // After cancel() returns, the handler does not start again. A handler
  // already running is not interrupted.
  void cancel();
  bool isCancelled() const { return cancelled_.load(); }
  pid_t pid() const { return pid_; }
  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

 private:
  class Watching;
  ProcessSource(pid_t pid, std::shared_ptr<SerialQueue> queue);
  ProcessSource(PinnedProcess process, std::shared_ptr<SerialQueue> queue);
  void watch();
  void deliver();

  const pid_t pid_;
  const std::shared_ptr<SerialQueue> queue_;
  std::atomic<bool> cancelled_{false};
  foundation::Mutex mutex_;
  Task handler_ KORV_GUARDED_BY(mutex_);
  bool resumed_ KORV_GUARDED_BY(mutex_) = false;
  // eventfd that wakes the watcher on cancel
  foundation::FileHandle wakeFd_ KORV_GUARDED_BY(mutex_);
  // Set in the constructor, read by the watcher thread only afterwards.
  foundation::FileHandle pidfd_;       // the pinned process, or none
  int pidfdError_ = 0;                 // errno of pidfd_open when it failed
  std::optional<uint64_t> startTime_;  // for the fallback without pidfd
};

}  // namespace korv::dispatch

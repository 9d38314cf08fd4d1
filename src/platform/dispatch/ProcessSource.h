// A process-exit source, the stand-in for a dispatch source of the process
// type with the exit event mask.
//
// create() pins the process with pidfd_open at once, so the source watches
// the process the pid named when it was made, even if that process is gone
// and its pid reused before resume(). After resume() a watcher thread of the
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

#include "platform/dispatch/Dispatch.h"

namespace korv::dispatch {

class ProcessSource : public std::enable_shared_from_this<ProcessSource> {
 public:
  static std::shared_ptr<ProcessSource> create(pid_t pid, std::shared_ptr<SerialQueue> queue);
  ~ProcessSource();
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
  ProcessSource(pid_t pid, std::shared_ptr<SerialQueue> queue);
  void watch();
  void deliver();

  const pid_t pid_;
  const std::shared_ptr<SerialQueue> queue_;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // guards handler_, resumed_, wakeFd_
  Task handler_;
  bool resumed_ = false;
  int wakeFd_ = -1;  // eventfd that wakes the watcher on cancel
  // Set in the constructor, read by the watcher thread only afterwards.
  int pidfd_ = -1;                     // the pinned process, or -1
  int pidfdError_ = 0;                 // errno of pidfd_open when it failed
  std::optional<uint64_t> startTime_;  // for the fallback without pidfd
};

}  // namespace korv::dispatch

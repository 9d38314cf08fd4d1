// Watches one process and runs a completion on a private serial queue when
// it exits: a thin owner of one process-exit source.
//
//   idle --startMonitoringFor--> watching --stopMonitoring--> idle
//                                   |  (exit: completion runs on `queue`,
//                                   |   state stays "watching")
//                                   +--startMonitoringFor: stop, then watch anew
//
// Threads: the completion runs on `queue` only. The other members run on the
// caller's thread; `source_` is the one field they share with the
// completion's thread (stopMonitoring from inside the completion), so it
// sits under `sourceMutex_`.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/ProcessSource.h"
#include "platform/foundation/Mutex.h"

class KRProcessExitMonitor {
 public:
  // The queue's label.
  static constexpr const char* kQueueLabel = "com.korvane.korvane.process_monitor_queue";

  KRProcessExitMonitor();
  // Releases the queue and the source without cancelling the source.
  virtual ~KRProcessExitMonitor() = default;
  KRProcessExitMonitor(const KRProcessExitMonitor&) = delete;
  KRProcessExitMonitor& operator=(const KRProcessExitMonitor&) = delete;

  const std::shared_ptr<korv::dispatch::SerialQueue>& queue() const { return queue_; }

  virtual std::shared_ptr<korv::dispatch::ProcessSource> source() const;
  virtual void setSource(std::shared_ptr<korv::dispatch::ProcessSource> source);
  // Watches `pid` (replacing any earlier watch); `completion` runs on
  // `queue` when the process exits, or promptly when `pid` names none.
  virtual void startMonitoringFor(pid_t pid, std::function<void()> completion);
  // Watches the process `process` pinned (its pidfd is taken over), so a
  // caller that checked the process through that pin watches exactly it.
  virtual void startMonitoringFor(korv::dispatch::PinnedProcess process,
                                  std::function<void()> completion);
  virtual bool isMonitoring() const;
  virtual void stopMonitoring();

 private:
  // Sets the completion on `source`, stores it and resumes it.
  void start(std::shared_ptr<korv::dispatch::ProcessSource> source,
             std::function<void()> completion);

  const std::shared_ptr<korv::dispatch::SerialQueue> queue_;
  mutable korv::foundation::Mutex sourceMutex_;
  std::shared_ptr<korv::dispatch::ProcessSource> source_ KORV_GUARDED_BY(sourceMutex_);
};

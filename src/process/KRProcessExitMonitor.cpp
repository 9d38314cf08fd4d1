/*
 * Runs a completion on a private queue when a watched process exits. Both start methods drop a
 * stored watch, create a source on that queue and hand it to start, which sets the handler, stores
 * the source and resumes it, in that order. Being watched simply means that a source is stored.
 */
#include "process/KRProcessExitMonitor.h"

using korv::dispatch::ProcessSource;

KRProcessExitMonitor::KRProcessExitMonitor()
    : queue_(std::make_shared<korv::dispatch::SerialQueue>(kQueueLabel)) {}

// Returns its own reference, so the caller can use the source after the lock is released, even if
// another thread replaces it.
std::shared_ptr<ProcessSource> KRProcessExitMonitor::source() const {
  korv::foundation::MutexLock lock(sourceMutex_);
  return source_;
}

void KRProcessExitMonitor::setSource(std::shared_ptr<ProcessSource> source) {
  korv::foundation::MutexLock lock(sourceMutex_);
  source_ = std::move(source);
}

void KRProcessExitMonitor::startMonitoringFor(pid_t pid, std::function<void()> completion) {
  if (source()) stopMonitoring();
  start(ProcessSource::create(pid, queue_), std::move(completion));
}

void KRProcessExitMonitor::startMonitoringFor(korv::dispatch::PinnedProcess process,
                                              std::function<void()> completion) {
  if (source()) stopMonitoring();
  start(ProcessSource::create(std::move(process), queue_), std::move(completion));
}

void KRProcessExitMonitor::start(std::shared_ptr<ProcessSource> source,
                                 std::function<void()> completion) {
  source->setEventHandler(std::move(completion));
  // Stored before it is resumed: a process that is already gone fires at
  // once, and a completion that calls stopMonitoring must find this source.
  setSource(source);
  source->resume();
}

bool KRProcessExitMonitor::isMonitoring() const {
  return source() != nullptr;
}

void KRProcessExitMonitor::stopMonitoring() {
  // cancel runs without the mutex held, because source() has already released it.
  auto current = source();
  if (current && !current->isCancelled()) current->cancel();
  setSource(nullptr);
}

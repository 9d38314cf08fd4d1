#include "platform/oslog/OSLog.h"

#include <syslog.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/foundation/NoDestructor.h"

namespace korv::oslog {

namespace {

// Held in an atomic shared pointer: the writer reads it once per entry
// without a lock, and a test swapping it never leaves a writer with a
// half-replaced function. Never destroyed, so that a thread still logging
// while the process exits does not meet a destroyed slot.
std::atomic<std::shared_ptr<const Sink>>& sinkSlot() {
  static foundation::NoDestructor<std::atomic<std::shared_ptr<const Sink>>> slot;
  return *slot;
}

std::once_flag gOpenOnce;

}  // namespace

int priorityFor(EntryType type) {
  switch (type) {
    case EntryType::Debug:
      return LOG_DEBUG;
    case EntryType::Error:
      return LOG_ERR;
    case EntryType::Info:
      return LOG_INFO;
    case EntryType::Warning:
      return LOG_WARNING;
    case EntryType::Default:
      break;
  }
  return LOG_NOTICE;
}

void write(EntryType type, const char* message) {
  if (message == nullptr) return;
  if (auto sink = sinkSlot().load(std::memory_order_acquire)) {
    (*sink)(type, message);
    return;
  }
  // os_log_create happens once per process; openlog is its counterpart.
  // LOG_PID keeps entries of several hosts (one per browser connection)
  // apart in the journal.
  std::call_once(gOpenOnce, [] { ::openlog(kIdentifier, LOG_PID, LOG_USER); });
  ::syslog(priorityFor(type), "%s", message);
}

void setSinkForTesting(Sink sink) {
  if (sink) {
    sinkSlot().store(std::make_shared<const Sink>(std::move(sink)), std::memory_order_release);
  } else {
    sinkSlot().store(nullptr, std::memory_order_release);
  }
}

}  // namespace korv::oslog

// The events file: one JSON object per line for every event a host reports,
// so the demo and the tests can read what the hosts said.
//
//   {"eventData":"","eventID":3303169,"eventKey":"reason","eventTimeUs":1765...,
//    "name":"na_rum_message_throttle","pid":4242,"uid":1000}
//
// "name" comes from the event table ("unknown" for an identifier the table
// does not hold); "pid" and "uid" are the reporting host's process and user
// ids as the kernel gave them at connect(), so that what a user sends can be
// traced to the user. Each line is
// written with one write(2) on a descriptor opened with O_APPEND, so a line
// is complete on disk before the host gets its answer and lines of
// concurrent connections never interleave.
//
// The file is bounded: a line that would take it past its cap (default
// kEventsFileMaxBytes) first rotates it: "<path>" becomes "<path>.1",
// replacing the older one, and a new "<path>" is started. At most twice the
// cap is kept on disk.
//
// Thread safety: append() may be called from any connection queue; `mutex_`
// guards the descriptor and the size, and orders the writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Mutex.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

namespace korv::service {

struct HostEvent {
  int64_t eventId = 0;
  std::string eventKey;
  std::string eventData;
  int64_t eventTimeUs = 0;
};

// 8 MiB: an honest host's event line is about 150 bytes, so the file holds
// some 50,000 events before it is rotated; with the one older generation
// kept, the events take at most 16 MiB of the root file system.
inline constexpr uint64_t kEventsFileMaxBytes = 8u << 20;

class EventsFile {
 public:
  explicit EventsFile(uint64_t maxBytes = kEventsFileMaxBytes) : maxBytes_(maxBytes) {}
  EventsFile(const EventsFile&) = delete;
  EventsFile& operator=(const EventsFile&) = delete;

  // Opens (creating it with mode 0640 when missing) the file for appending.
  korv::Result<void> open(const std::string& path);
  // Under the lock: a rotation on another connection's queue replaces the
  // descriptor meanwhile.
  bool isOpen() const;

  // Appends one line, rotating the file first when the line would take it
  // past its cap; false (with a log line) when the write or the rotation
  // failed, or the line alone is larger than the cap.
  bool append(const HostEvent& event, pid_t pid, uid_t uid);
  // The same for a line formatLine() made, its line break included.
  bool appendLine(const std::string& line);
  uint64_t maxBytes() const { return maxBytes_; }
  // The rotated generation's path.
  static std::string rotatedPath(const std::string& path) { return path + ".1"; }

  // The line written for an event, without the final newline.
  static std::string formatLine(const HostEvent& event, pid_t pid, uid_t uid);

  // Reads an event request's parameter dictionary. "eventID" and
  // "eventTimeUs" must be integer numbers, "eventKey" and "eventData"
  // strings of at most kMaxEventKeyBytes and kMaxEventDataBytes (ServiceLimits.h);
  // a failure with the reason otherwise.
  static korv::Result<HostEvent> fromParams(const fnd::Dictionary& params);

 private:
  // Opens `path` for appending: the descriptor, or why not.
  static korv::Result<korv::foundation::FileHandle> openForAppend(const std::string& path);
  // Moves the full file aside and starts a new one.
  bool rotateLocked() KORV_REQUIRES(mutex_);

  const uint64_t maxBytes_;
  mutable korv::foundation::Mutex mutex_;
  std::string path_ KORV_GUARDED_BY(mutex_);
  korv::foundation::FileHandle fd_ KORV_GUARDED_BY(mutex_);
  uint64_t size_ KORV_GUARDED_BY(mutex_) = 0;
  bool bounded_ KORV_GUARDED_BY(mutex_) = true;  // a regular file, rotated at its cap
};

}  // namespace korv::service

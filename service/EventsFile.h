// The events file: one JSON object per line for every event a host reports,
// so the demo and the tests can read what the hosts said.
//
//   {"eventData":"","eventID":3303169,"eventKey":"reason","eventTimeUs":1765...,
//    "name":"na_rum_message_throttle","pid":4242}
//
// "name" comes from the event table ("unknown" for an identifier the table
// does not hold); "pid" is the reporting host's process id. Each line is
// written with one write(2) on a descriptor opened with O_APPEND, so a line
// is complete on disk before the host gets its answer and lines of
// concurrent connections never interleave.
//
// Thread safety: append() may be called from any connection queue; the
// descriptor is fixed after open() and `mutex_` orders the writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace lumo {

struct HostEvent {
  int64_t eventId = 0;
  std::string eventKey;
  std::string eventData;
  int64_t eventTimeUs = 0;
};

class EventsFile {
 public:
  EventsFile() = default;
  ~EventsFile();
  EventsFile(const EventsFile&) = delete;
  EventsFile& operator=(const EventsFile&) = delete;

  // Opens (creating it with mode 0640 when missing) the file for appending.
  bool open(const std::string& path, std::string& error);
  bool isOpen() const { return fd_ >= 0; }

  // Appends one line; false (with a log line) when the write failed.
  bool append(const HostEvent& event, pid_t pid);

  // The line written for an event, without the final newline.
  static std::string formatLine(const HostEvent& event, pid_t pid);

  // Reads an event request's parameter dictionary. "eventID" and
  // "eventTimeUs" must be integer numbers, "eventKey" and "eventData"
  // strings; nullopt (with the reason in `error`) otherwise.
  static std::optional<HostEvent> fromParams(const fnd::Dictionary& params, std::string& error);

 private:
  int fd_ = -1;
  std::mutex mutex_;
};

}  // namespace lumo

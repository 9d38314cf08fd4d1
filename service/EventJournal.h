// Recorded events in the system journal, beside the events file, so that
// administrators find them with journalctl and forward them with the tools
// they already run (systemd-journal-upload, rsyslog's imjournal).
//
// One entry per event, sent with sd_journal_sendv(3):
//
//   MESSAGE            "event na_rum_message_throttle (3303169) from host
//                       pid 4242 uid 1000"
//   PRIORITY           4 (warning) for the hosts' error events (category
//                       104), 6 (info) for the others
//   SYSLOG_IDENTIFIER  LUMOServiceController
//   KORV_EVENT_ID, KORV_EVENT_NAME, KORV_EVENT_KEY, KORV_EVENT_DATA
//   KORV_HOST_PID, KORV_HOST_UID
//   KORV_BROWSER       the host's parent executable (empty when unknown)
//
// Nothing is sent when there is no journal socket (a machine without
// journald, a test box); a failed send is counted and logged at the 1st,
// 10th, 100th... failure, never passed on: the event itself stands.
//
// Thread safety: send() may be called from any connection queue; the
// library opens its socket once and sends each entry in one datagram.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "EventsFile.h"

namespace korv::service {

inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
inline constexpr const char* kJournalIdentifier = "LUMOServiceController";

// One event of a host, as the journal gets it.
struct JournalEvent {
  HostEvent event;
  pid_t pid = 0;
  uid_t uid = 0;
  std::string browser;
};

class EventJournal {
 public:
  // `socketPath`: where the journal listens (tests of the absent case name
  // a path of their own).
  explicit EventJournal(std::string socketPath = kJournalSocket)
      : socketPath_(std::move(socketPath)) {}

  // The entry's fields, "NAME=value" each, in the order sent.
  static std::vector<std::string> fields(const JournalEvent& e);
  // Sends the entry when the journal socket exists; false when it was not
  // sent (no journal, or the send failed).
  bool send(const JournalEvent& e);

 private:
  const std::string socketPath_;
  std::atomic<uint64_t> failures_{0};
};

}  // namespace korv::service

#include "EventJournal.h"

#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <fmt/format.h>
#include <systemd/sd-journal.h>

#include <cstring>

#include "ServiceLimits.h"
#include "ServiceLog.h"
#include "events/KREvents.h"

namespace korv::service {

namespace {

// Bits 8..15 of an identifier: 104 is the hosts' error category.
int priorityOf(int64_t eventId) {
  const auto category = static_cast<uint8_t>((eventId >> 8) & 0xff);
  return category == static_cast<uint8_t>(korv::events::Category::ORQError) ? LOG_WARNING
                                                                            : LOG_INFO;
}

}  // namespace

std::vector<std::string> EventJournal::fields(const JournalEvent& e) {
  const std::string name(korv::events::nameOf(e.event.eventId));
  return {
      fmt::format("MESSAGE=event {} ({}) from host pid {} uid {}", name, e.event.eventId, e.pid,
                  e.uid),
      fmt::format("PRIORITY={}", priorityOf(e.event.eventId)),
      fmt::format("SYSLOG_IDENTIFIER={}", kJournalIdentifier),
      fmt::format("KORV_EVENT_ID={}", e.event.eventId),
      "KORV_EVENT_NAME=" + name,
      "KORV_EVENT_KEY=" + e.event.eventKey,
      "KORV_EVENT_DATA=" + e.event.eventData,
      fmt::format("KORV_HOST_PID={}", e.pid),
      fmt::format("KORV_HOST_UID={}", e.uid),
      "KORV_BROWSER=" + e.browser,
  };
}

bool EventJournal::send(const JournalEvent& e) {
  if (::access(socketPath_.c_str(), F_OK) != 0) return false;
  // Key and data are the host's text: sent by length, so a line break or a
  // NUL inside them stays inside the field (the library then uses the
  // journal's binary-safe form for that field).
  const std::vector<std::string> entry = fields(e);
  std::vector<iovec> parts;
  parts.reserve(entry.size());
  for (const auto& field : entry) {
    parts.push_back({const_cast<char*>(field.data()), field.size()});
  }
  const int result = ::sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  if (result >= 0) return true;
  const uint64_t failed = ++failures_;
  if (isPowerOfTen(failed)) {
    ServiceLog::error("journal: event {} of host pid {} not sent: {} (failure {})", e.event.eventId,
                      e.pid, std::strerror(-result), failed);
  }
  return false;
}

}  // namespace korv::service

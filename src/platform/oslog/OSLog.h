// The unified-system-log stand-in: entries go to syslog(3) under the
// identifier "korvane". The entry types keep the meaning they have on macOS
// and map onto syslog priorities; info and warning carry the logger's INF and
// WAR records, so that syslog and the journal show each record's level:
//   debug   -> LOG_DEBUG
//   info    -> LOG_INFO
//   default -> LOG_NOTICE
//   warning -> LOG_WARNING
//   error   -> LOG_ERR
//
// Tests install a sink that receives the entries instead of syslog, so they
// never have to read the system journal.
//
// Thread safety: any thread may write at any time. The syslog connection is
// opened once per process (std::call_once); the sink is swapped atomically.
#pragma once

#include <functional>
#include <string_view>

namespace korv::oslog {

enum class EntryType { Default, Debug, Error, Info, Warning };

// The syslog identifier of every entry.
inline constexpr const char* kIdentifier = "korvane";

// Writes one entry. `message` is a NUL-terminated text; it is passed as the
// argument of "%s", never as a format.
void write(EntryType type, const char* message);

// The syslog priority an entry type maps to.
int priorityFor(EntryType type);

// Test seam: while a sink is installed, entries go to it and not to syslog.
// An empty function restores syslog.
using Sink = std::function<void(EntryType, std::string_view)>;
void setSinkForTesting(Sink sink);

}  // namespace korv::oslog

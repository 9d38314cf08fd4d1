// The "status" reply of the operator's channel (ControlChannel.h): the
// service writes it from its registry, and the operator's command reads it
// back into a table or a JSON object. Apart from the channel itself because
// it is the one reply with fields of its own.
#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "ControlChannel.h"

namespace korv::service {

namespace {

// An executable path on one reply line: no spaces' meaning changes (it is
// the line's last field), but line breaks and other control bytes would
// split or garble the line.
std::string statusPath(const std::string& path) {
  // A placeholder keeps the field from being empty; statusJson turns it back into null.
  if (path.empty()) return "-";
  std::string out = path.substr(0, kMaxStatusPathBytes);
  for (char& c : out) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up would compare below 0x20, and
    // every non-ASCII letter in a path would become "?".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// 1700000000 becomes "2023-11-14T22:13:20Z". A time whose year does not fit in std::tm gives "?".
std::string utcText(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// A pid that matches no host is no error here: the reply still carries the policy version and the
// drops, and closes with "end 0".
std::string formatStatusReply(const ServiceStatus& status, const ControlRequest& request) {
  std::string text = fmt::format("policy-version {}\n", status.policyVersion);
  size_t listed = 0;
  for (const auto& h : status.hosts) {
    // Filtered before the cap is tested, so a host asked for by pid is found even if it stands
    // behind the first kMaxStatusHosts.
    if (request.pid && *request.pid != h.pid) continue;
    if (listed == kMaxStatusHosts) break;
    ++listed;
    const int64_t since =
        std::chrono::duration_cast<std::chrono::seconds>(h.connectedSince.time_since_epoch())
            .count();
    // A refused host shows as refused even if `unverified` is set too. The parser reads the state
    // as one word, so the text in `unverified` must contain no white space.
    const std::string state = h.refused               ? "refused"
                              : !h.unverified.empty() ? "unverified:" + h.unverified
                                                      : "served";
    // parseStatusReply reads these fields by position, so the order must change in both places.
    // The path stays last because it alone may contain spaces.
    text += fmt::format("host {} {} {} {} {} {} {} {}\n", h.pid, h.uid, h.parent, since, h.requests,
                        h.events, state, statusPath(h.parentExecutable));
  }
  // Counted per user, not per host, so these lines appear whichever pid was asked for.
  for (const auto& [uid, counts] : status.droppedEvents) {
    text += fmt::format("dropped {} {} {}\n", uid, counts.first, counts.second);
  }
  // Counts the lines written, after filter and cap: 600 hosts asked for with "all" give "end 512".
  // Unlike the clear-logs and stop replies, this line has one number.
  text += fmt::format("end {}\n", listed);
  return text;
}

namespace {

// One "host" line of a status reply.
struct StatusRow {
  int64_t pid = 0, uid = 0, ppid = 0, since = 0;
  uint64_t requests = 0, events = 0;
  std::string state, executable;  // executable "-": unknown
};

struct DroppedRow {
  uint64_t uid = 0, overRate = 0, overShare = 0;
};

// What the table and the JSON are both made from, so both accept and reject the same replies.
struct ParsedStatus {
  int64_t version = 0;
  std::vector<StatusRow> hosts;
  std::vector<DroppedRow> dropped;
};

// True only if the whole text is one number that fits the type: empty text, "12x" and an overflow
// fail, and so does "-1" for an unsigned type.
template <typename Number>
bool number(const std::string& text, Number& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

// Lines of an unknown kind are skipped, but a malformed "host" or "dropped" line rejects the whole
// reply rather than showing part of it.
std::optional<ParsedStatus> parseStatusReply(const std::string& reply) {
  std::istringstream in(reply);
  std::string line;
  std::optional<int64_t> version;
  ParsedStatus status;
  bool ended = false;
  while (std::getline(in, line)) {
    int64_t v = 0;
    if (std::sscanf(line.c_str(), "policy-version %" SCNd64, &v) == 1) {
      version = v;
    } else if (line.rfind("host ", 0) == 0) {
      std::istringstream fields(line.substr(5));
      std::string pid, uid, ppid, since, requests, events;
      StatusRow row;
      // Read as words first and converted by number() below. Extracting numbers directly would
      // split "12x" into 12 and a stray "x" that shifts the later fields.
      if (!(fields >> pid >> uid >> ppid >> since >> requests >> events >> row.state)) {
        return std::nullopt;
      }
      // Skips the separating space, then takes the rest of the line, so a path such as "/opt/My
      // App/run" stays whole.
      std::getline(fields >> std::ws, row.executable);
      if (!number(pid, row.pid) || !number(uid, row.uid) || !number(ppid, row.ppid) ||
          !number(since, row.since) || !number(requests, row.requests) ||
          !number(events, row.events)) {
        return std::nullopt;
      }
      status.hosts.push_back(std::move(row));
    } else if (line.rfind("dropped ", 0) == 0) {
      unsigned long long uid = 0, overRate = 0, overShare = 0;
      if (std::sscanf(line.c_str(), "dropped %llu %llu %llu", &uid, &overRate, &overShare) != 3) {
        return std::nullopt;
      }
      status.dropped.push_back({uid, overRate, overShare});
    } else if (line.rfind("end ", 0) == 0) {
      ended = true;
    }
  }
  // The "end" line shows that the reply was not cut short, and the version line that it is a
  // status reply at all.
  if (!version || !ended) return std::nullopt;
  status.version = *version;
  return status;
}

}  // namespace

std::optional<std::string> statusTable(const std::string& reply) {
  auto status = parseStatusReply(reply);
  if (!status) return std::nullopt;
  std::string out =
      fmt::format("policy version: {}\nhosts: {}\n", status->version, status->hosts.size());
  for (const auto& d : status->dropped) {
    out += fmt::format("events dropped: uid {}: {} over the rate, {} over the daily share\n", d.uid,
                       d.overRate, d.overShare);
  }
  // Without hosts the column headings are left out as well.
  if (status->hosts.empty()) return out;
  out += fmt::format("{:<8} {:<6} {:<8} {:<21} {:>8} {:>7}  {:<8} {}\n", "PID", "UID", "PPID",
                     "CONNECTED SINCE", "REQUESTS", "EVENTS", "STATE", "PARENT EXECUTABLE");
  for (const auto& r : status->hosts) {
    // The widths are minimums: a long "unverified:" state is not cut but pushes the executable to
    // the right.
    out += fmt::format("{:<8} {:<6} {:<8} {:<21} {:>8} {:>7}  {:<8} {}\n", r.pid, r.uid,
                       r.ppid == 0 ? std::string("-") : std::to_string(r.ppid), utcText(r.since),
                       r.requests, r.events, r.state, r.executable);
  }
  return out;
}

std::optional<std::string> statusJson(const std::string& reply) {
  auto status = parseStatusReply(reply);
  if (!status) return std::nullopt;
  // Poco's Ptr counts references and frees the array; adding it to the object below shares it
  // instead of copying the rows.
  Poco::JSON::Array::Ptr hosts = new Poco::JSON::Array;
  for (const auto& r : status->hosts) {
    Poco::JSON::Object::Ptr host = new Poco::JSON::Object;
    host->set("pid", r.pid);
    host->set("uid", r.uid);
    // Unknown values are null rather than a stand-in a script could take
    // for a real one.
    host->set("ppid", r.ppid == 0 ? Poco::Dynamic::Var() : Poco::Dynamic::Var(r.ppid));
    host->set("parentExecutable",
              r.executable == "-" ? Poco::Dynamic::Var() : Poco::Dynamic::Var(r.executable));
    host->set("connectedSince", r.since);
    host->set("connectedSinceUtc", utcText(r.since));
    host->set("requests", r.requests);
    host->set("events", r.events);
    host->set("state", r.state);
    hosts->add(host);
  }
  Poco::JSON::Array::Ptr dropped = new Poco::JSON::Array;
  for (const auto& d : status->dropped) {
    Poco::JSON::Object::Ptr user = new Poco::JSON::Object;
    user->set("uid", d.uid);
    user->set("overRate", d.overRate);
    user->set("overShare", d.overShare);
    dropped->add(user);
  }
  // Poco's Object does not keep insertion order by default, so readers must go by key, not by
  // position.
  Poco::JSON::Object json;
  json.set("policyVersion", status->version);
  json.set("hosts", hosts);
  json.set("droppedEvents", dropped);
  std::ostringstream out;
  // Without an indent argument Poco writes it all on one line, so the newline added below ends a
  // single-line record.
  json.stringify(out);
  return out.str() + "\n";
}

}  // namespace korv::service

#include "ControlChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "ServiceLog.h"

namespace korv::service {

namespace {

// A request line is a command word and a pid: far below this.
constexpr size_t kMaxRequestBytes = 128;
// An operator that connects and says nothing must not hold the channel.
constexpr int kRequestTimeoutMs = 2000;
// The service asks the hosts in parallel and waits at most five seconds
// each; the client allows that plus generous slack.
constexpr int kReplyTimeoutMs = 30000;
// The reply holds one short line per host.
constexpr size_t kMaxReplyBytes = 1 << 20;

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool writeAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `stopAtNewline` sees a newline, the peer closes, `max` bytes
// arrived or the deadline passes. False on time-out, error or overflow.
bool readBounded(int fd, std::string& out, size_t max, int timeoutMs, bool stopAtNewline) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  for (;;) {
    if (stopAtNewline && out.find('\n') != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A peer that closed with our bytes unread: what it sent is all there is.
      if (errno != ECONNRESET) return false;
      n = 0;
    }
    if (n == 0) return !stopAtNewline || out.find('\n') != std::string::npos;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > max) return false;
  }
}

}  // namespace

std::string formatControlRequest(const ControlRequest& request) {
  return fmt::format("{} {}", nameOf(request.command),
                     request.pid ? std::to_string(*request.pid) : std::string("all"));
}

std::optional<ControlRequest> parseControlRequest(const std::string& line) {
  auto space = line.find(' ');
  if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
    return std::nullopt;
  }
  auto command = controlCommandNamed(line.substr(0, space));
  if (!command) return std::nullopt;
  ControlRequest request{*command, std::nullopt};
  std::string target = line.substr(space + 1);
  if (target == "all") return request;
  int64_t pid = 0;
  auto [ptr, ec] = std::from_chars(target.data(), target.data() + target.size(), pid);
  if (target.empty() || ec != std::errc() || ptr != target.data() + target.size() || pid <= 0 ||
      pid > 4'194'304) {
    return std::nullopt;
  }
  request.pid = static_cast<pid_t>(pid);
  return request;
}

std::string formatControlReply(const std::vector<ControlOutcome>& outcomes) {
  std::string text;
  size_t yes = 0;
  for (const auto& o : outcomes) {
    switch (o.kind) {
      case ControlOutcome::Kind::Ok:
        ++yes;
        text += fmt::format("{} ok\n", o.pid);
        break;
      case ControlOutcome::Kind::Failed:
        text += fmt::format("{} failed {}\n", o.pid, o.reason);
        break;
      case ControlOutcome::Kind::NoReply:
        text += fmt::format("{} no-reply\n", o.pid);
        break;
    }
  }
  text += fmt::format("end {} {}\n", outcomes.size(), yes);
  return text;
}

namespace {

// An executable path on one reply line: no spaces' meaning changes (it is
// the line's last field), but line breaks and other control bytes would
// split or garble the line.
std::string statusPath(const std::string& path) {
  if (path.empty()) return "-";
  std::string out = path.substr(0, kMaxStatusPathBytes);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string utcText(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string formatStatusReply(const ServiceStatus& status, const ControlRequest& request) {
  std::string text = fmt::format("policy-version {}\n", status.policyVersion);
  size_t listed = 0;
  for (const auto& h : status.hosts) {
    if (request.pid && *request.pid != h.pid) continue;
    if (listed == kMaxStatusHosts) break;
    ++listed;
    const int64_t since =
        std::chrono::duration_cast<std::chrono::seconds>(h.connectedSince.time_since_epoch())
            .count();
    const std::string state = h.refused               ? "refused"
                              : !h.unverified.empty() ? "unverified:" + h.unverified
                                                      : "served";
    text += fmt::format("host {} {} {} {} {} {} {} {}\n", h.pid, h.uid, h.parent, since, h.requests,
                        h.events, state, statusPath(h.parentExecutable));
  }
  for (const auto& [uid, counts] : status.droppedEvents) {
    text += fmt::format("dropped {} {} {}\n", uid, counts.first, counts.second);
  }
  text += fmt::format("end {}\n", listed);
  return text;
}

std::optional<std::string> statusTable(const std::string& reply) {
  std::istringstream in(reply);
  std::string line;
  std::optional<int64_t> version;
  std::vector<std::vector<std::string>> rows;
  std::string dropped;
  bool ended = false;
  while (std::getline(in, line)) {
    int64_t v = 0;
    if (std::sscanf(line.c_str(), "policy-version %" SCNd64, &v) == 1) {
      version = v;
    } else if (line.rfind("host ", 0) == 0) {
      std::istringstream fields(line.substr(5));
      std::string pid, uid, ppid, since, requests, events, state, exe;
      if (!(fields >> pid >> uid >> ppid >> since >> requests >> events >> state)) {
        return std::nullopt;
      }
      std::getline(fields >> std::ws, exe);
      int64_t seconds = 0;
      auto [p, ec] = std::from_chars(since.data(), since.data() + since.size(), seconds);
      if (ec != std::errc()) return std::nullopt;
      rows.push_back(
          {pid, uid, ppid == "0" ? "-" : ppid, utcText(seconds), requests, events, state, exe});
    } else if (line.rfind("dropped ", 0) == 0) {
      unsigned long long uid = 0, overRate = 0, overShare = 0;
      if (std::sscanf(line.c_str(), "dropped %llu %llu %llu", &uid, &overRate, &overShare) != 3) {
        return std::nullopt;
      }
      dropped += fmt::format("events dropped: uid {}: {} over the rate, {} over the daily share\n",
                             uid, overRate, overShare);
    } else if (line.rfind("end ", 0) == 0) {
      ended = true;
    }
  }
  if (!version || !ended) return std::nullopt;
  std::string out = fmt::format("policy version: {}\nhosts: {}\n", *version, rows.size()) + dropped;
  if (rows.empty()) return out;
  out += fmt::format("{:<8} {:<6} {:<8} {:<21} {:>8} {:>7}  {:<8} {}\n", "PID", "UID", "PPID",
                     "CONNECTED SINCE", "REQUESTS", "EVENTS", "STATE", "PARENT EXECUTABLE");
  for (const auto& r : rows) {
    out += fmt::format("{:<8} {:<6} {:<8} {:<21} {:>8} {:>7}  {:<8} {}\n", r[0], r[1], r[2], r[3],
                       r[4], r[5], r[6], r[7]);
  }
  return out;
}

std::string controlSocketPath(const std::string& serviceSocketPath) {
  return serviceSocketPath + ".control";
}

ControlServer::~ControlServer() {
  stop();
}

korv::Result<void> ControlServer::start(const std::string& path, Handler handler) {
  using korv::Failure;
  sockaddr_un addr;
  if (!fillAddress(path, addr)) {
    return Failure{fmt::format("control socket path {} is too long", path)};
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Failure{fmt::format("{} exists and is not a socket", path)};
    }
    // A socket someone still answers on belongs to a running service.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live =
        probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      return Failure{fmt::format("another service answers on {}", path)};
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Failure{fmt::format("socket: {}", std::strerror(errno))};
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    const std::string reason = fmt::format("cannot serve {}: {}", path, std::strerror(errno));
    ::close(fd);
    ::unlink(path.c_str());
    return Failure{reason};
  }
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    const std::string reason = fmt::format("pipe: {}", std::strerror(errno));
    ::close(fd);
    ::unlink(path.c_str());
    return Failure{reason};
  }
  listenFd_ = fd;
  path_ = path;
  handler_ = std::move(handler);
  thread_ = std::thread([this] { serve(); });
  return {};
}

void ControlServer::stop() {
  if (!thread_.joinable()) return;
  char byte = 1;
  while (::write(wakeFds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  listenFd_ = wakeFds_[0] = wakeFds_[1] = -1;
  ::unlink(path_.c_str());
}

void ControlServer::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ServiceLog::error("[ControlServer] poll failed: {}", std::strerror(errno));
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    handleClient(client);
    ::close(client);
  }
}

void ControlServer::handleClient(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      !peerAllowed(cred.uid, ::geteuid())) {
    ServiceLog::error("[ControlServer] refused operator pid {} uid {}", cred.pid, cred.uid);
    writeAll(fd, "error not permitted\n");
    return;
  }
  std::string line;
  if (!readBounded(fd, line, kMaxRequestBytes, kRequestTimeoutMs, true)) {
    writeAll(fd, "error no request\n");
    return;
  }
  line.resize(line.find('\n'));
  auto request = parseControlRequest(line);
  if (!request) {
    ServiceLog::error("[ControlServer] malformed request from pid {}", cred.pid);
    writeAll(fd, "error malformed request\n");
    return;
  }
  ServiceLog::info("operator pid {} uid {} asks: {}", cred.pid, cred.uid,
                   formatControlRequest(*request));
  if (request->command == ControlCommand::Status) {
    writeAll(fd, statusSource_ ? formatStatusReply(statusSource_(), *request)
                               : std::string("error status not available\n"));
    return;
  }
  writeAll(fd, formatControlReply(handler_(*request)));
}

int runControlClient(const std::string& socketPath, const ControlRequest& request,
                     std::string& out) {
  sockaddr_un addr;
  if (!fillAddress(socketPath, addr)) {
    out = fmt::format("control socket path {} is too long\n", socketPath);
    return 2;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out = fmt::format("cannot reach the service at {}: {}\n", socketPath, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return 2;
  }
  std::string reply;
  // The service may refuse before it reads the request (and close its end,
  // failing our write); its reason is still waiting to be read.
  bool sent = writeAll(fd, formatControlRequest(request) + "\n");
  bool complete = readBounded(fd, reply, kMaxReplyBytes, kReplyTimeoutMs, false);
  ::close(fd);
  out = reply;
  if (reply.rfind("error ", 0) == 0) return 1;
  if (!sent || !complete) {
    out += "no complete answer from the service\n";
    return 2;
  }
  if (request.command == ControlCommand::Status) {
    auto table = statusTable(reply);
    if (!table) {
      out += "the service's status answer is not readable\n";
      return 2;
    }
    out = *table;
    return 0;
  }
  // "end <asked> <yes>" is the last line.
  auto pos = reply.rfind("end ");
  if (pos == std::string::npos) return 1;
  size_t asked = 0, yes = 0;
  if (std::sscanf(reply.c_str() + pos, "end %zu %zu", &asked, &yes) != 2) return 1;
  return asked > 0 && asked == yes ? 0 : 1;
}

}  // namespace korv::service

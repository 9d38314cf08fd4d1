// The operator's channel (ControlChannel.h): the request and reply lines,
// the server the service runs and the client the operator's command runs.
// The status reply, from both sides: ControlStatus.cpp.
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
#include <cstdio>
#include <cstring>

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

// False when the path and its closing NUL do not fit in sun_path. Linux gives it 108 bytes, so a
// path of 107 characters still passes and one of 108 does not. Callers check this before they
// create a socket.
bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// send() may take only part of the text, so `off` carries on from what was accepted. MSG_NOSIGNAL
// turns a peer that has gone into an error return; without it SIGPIPE would by default end the
// whole process.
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
  // Fixed once for the whole read: a peer that sends one byte at a time does not get a fresh
  // time-out with each byte.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  for (;;) {
    // Tested before the deadline, so a line that is already complete counts even if time ran out
    // meanwhile.
    if (stopAtNewline && out.find('\n') != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // Also keeps a negative value from poll(), which would take it as waiting without limit.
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
    // The end of the stream completes a reply, but not a request line: that one needs its newline.
    if (n == 0) return !stopAtNewline || out.find('\n') != std::string::npos;
    out.append(buffer, static_cast<size_t>(n));
    // The limit is on all bytes received, newline included: with a `max` of 128, 128 bytes pass
    // and 129 fail, even if a newline is among them.
    if (out.size() > max) return false;
  }
}

}  // namespace

// The inverse of parseControlRequest: an absent pid becomes the word "all". The service also logs
// requests in this form.
std::string formatControlRequest(const ControlRequest& request) {
  return fmt::format("{} {}", nameOf(request.command),
                     request.pid ? std::to_string(*request.pid) : std::string("all"));
}

// Strict on purpose of the format: exactly one space, then "all" or a decimal pid. "stop", "stop
// 42" and "stop 42 " all give nullopt.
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
  // Parsed in 64 bits and range-checked before the cast to pid_t, so the narrowing cannot turn a
  // huge number into some other pid. from_chars stops at the first character that is no digit,
  // hence the test that it reached the end: "42x" is refused, and "-5" parses but fails the range.
  int64_t pid = 0;
  auto [ptr, ec] = std::from_chars(target.data(), target.data() + target.size(), pid);
  if (target.empty() || ec != std::errc() || ptr != target.data() + target.size() || pid <= 0 ||
      pid > 4'194'304) {
    return std::nullopt;
  }
  request.pid = static_cast<pid_t>(pid);
  return request;
}

// One ok and one failed host end in "end 2 1". No outcomes give just "end 0 0", which
// controlReplyText words as no host found.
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

std::string controlReplyText(const std::string& reply, const ControlRequest& request) {
  // "end <asked> <yes>" closes the reply; the host lines above it stay.
  const auto pos = reply.rfind("end ");
  size_t asked = 0, yes = 0;
  // The "end " must open a line, so the same letters inside a failure reason are not taken for the
  // closing line. Text without a valid closing line is returned unchanged.
  if (pos == std::string::npos || (pos != 0 && reply[pos - 1] != '\n') ||
      std::sscanf(reply.c_str() + pos, "end %zu %zu", &asked, &yes) != 2) {
    return reply;
  }
  std::string text = reply.substr(0, pos);
  if (asked == 0) {
    text += request.pid ? fmt::format("no connected host has pid {}\n", *request.pid)
                        : std::string("no host is connected\n");
  } else {
    text += fmt::format("{} of {} host{} said yes\n", yes, asked, asked == 1 ? "" : "s");
  }
  return text;
}

// The suffix adds eight characters, and the result must still pass fillAddress.
std::string controlSocketPath(const std::string& serviceSocketPath) {
  return serviceSocketPath + ".control";
}

// The thread uses this object, and destroying a std::thread that is still joinable would terminate
// the process.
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
  // lstat() looks at the path itself, so a symbolic link there is refused as not a socket instead
  // of being followed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Failure{fmt::format("{} exists and is not a socket", path)};
    }
    // A socket someone still answers on belongs to a running service.
    const korv::foundation::FileHandle probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A socket file outlives the process that bound it, and connecting to one without a listener
    // fails. A live service sees this probe as an operator that closes without a request.
    const bool live =
        probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (live) {
      return Failure{fmt::format("another service answers on {}", path)};
    }
    ::unlink(path.c_str());
  }
  korv::foundation::FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return Failure{fmt::format("socket: {}", std::strerror(errno))};
  }
  // The mode is set before listen(): until then connections are refused, so nobody can connect
  // while the file still has the mode bind() gave it.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
    // Built first, because the clean-up calls below may change errno.
    const std::string reason = fmt::format("cannot serve {}: {}", path, std::strerror(errno));
    fd.reset();
    ::unlink(path.c_str());
    return Failure{reason};
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const std::string reason = fmt::format("pipe: {}", std::strerror(errno));
    fd.reset();
    ::unlink(path.c_str());
    return Failure{reason};
  }
  // Every step that can return a failure is behind us, so a failed start leaves the members
  // untouched. They must be set before the thread starts, since serve() reads them at once.
  wakeFds_[0].reset(wake[0]);
  wakeFds_[1].reset(wake[1]);
  listenFd_ = std::move(fd);
  path_ = path;
  handler_ = std::move(handler);
  thread_ = std::thread([this] { serve(); });
  return {};
}

// Does nothing when never started or already stopped. Otherwise it waits for an operator being
// served to be finished with.
void ControlServer::stop() {
  if (!thread_.joinable()) return;
  // Nobody reads this byte, so the pipe stays readable and serve() sees it even if it is busy with
  // a client now.
  char byte = 1;
  while (::write(wakeFds_[1].get(), &byte, 1) < 0 && errno == EINTR) {
  }
  // The join comes before the descriptors are closed: serve() still polls them, and a closed
  // number could be reused for another file.
  thread_.join();
  listenFd_.reset();
  wakeFds_[0].reset();
  wakeFds_[1].reset();
  ::unlink(path_.c_str());
}

void ControlServer::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_.get(), POLLIN, 0}, {wakeFds_[0].get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ServiceLog::error("[ControlServer] poll failed: {}", std::strerror(errno));
      return;
    }
    // Looked at before the listener, so a stop goes ahead of operators still waiting to be
    // accepted.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    const korv::foundation::FileHandle client(
        ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    handleClient(client.get());
  }
}

// serve() owns `fd` and closes it after this returns. That close is what tells the client the
// reply is complete.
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
  // A true result from readBounded guarantees the newline, so find() cannot miss. Whatever
  // followed it is dropped.
  line.resize(line.find('\n'));
  auto request = parseControlRequest(line);
  if (!request) {
    ServiceLog::error("[ControlServer] malformed request from pid {}", cred.pid);
    writeAll(fd, "error malformed request\n");
    return;
  }
  // Logs the parsed request rather than the raw line, so only a known command and a checked pid
  // reach the log.
  ServiceLog::info("operator pid {} uid {} asks: {}", cred.pid, cred.uid,
                   formatControlRequest(*request));
  if (request->command == ControlCommand::Status) {
    writeAll(fd, statusSource_ ? formatStatusReply(statusSource_(), *request)
                               : std::string("error status not available\n"));
    return;
  }
  // The handler runs on the serving thread; the next operator waits until it returns.
  writeAll(fd, formatControlReply(handler_(*request)));
}

int runControlClient(const std::string& socketPath, const ControlRequest& request, std::string& out,
                     ReplyForm form) {
  sockaddr_un addr;
  if (!fillAddress(socketPath, addr)) {
    out = fmt::format("control socket path {} is too long\n", socketPath);
    return 2;
  }
  korv::foundation::FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out = fmt::format("cannot reach the service at {}: {}\n", socketPath, std::strerror(errno));
    return 2;
  }
  std::string reply;
  // The service may refuse before it reads the request (and close its end,
  // failing our write); its reason is still waiting to be read.
  bool sent = writeAll(fd.get(), formatControlRequest(request) + "\n");
  // Reads until the service closes the connection, as a reply may have many lines.
  bool complete = readBounded(fd.get(), reply, kMaxReplyBytes, kReplyTimeoutMs, false);
  fd.reset();
  out = reply;
  // Tested before `sent` and `complete`: a refusal may come with a failed write, and it must still
  // give 1 rather than 2.
  if (reply.rfind("error ", 0) == 0) return 1;
  if (!sent || !complete) {
    out += "no complete answer from the service\n";
    return 2;
  }
  if (request.command == ControlCommand::Status) {
    auto shown = form == ReplyForm::Json ? statusJson(reply) : statusTable(reply);
    if (!shown) {
      out += "the service's status answer is not readable\n";
      return 2;
    }
    out = *shown;
    return 0;
  }
  // "end <asked> <yes>" is the last line.
  auto pos = reply.rfind("end ");
  if (pos == std::string::npos) return 1;
  size_t asked = 0, yes = 0;
  if (std::sscanf(reply.c_str() + pos, "end %zu %zu", &asked, &yes) != 2) return 1;
  out = controlReplyText(reply, request);
  // "end 2 2" gives 0 and "end 2 1" gives 1. The test on `asked` keeps "end 0 0" from passing as
  // success.
  return asked > 0 && asked == yes ? 0 : 1;
}

}  // namespace korv::service

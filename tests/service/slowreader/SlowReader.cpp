// A local user who asks the service its version again and again on many
// connections and reads the answers a trickle at a time: what a user who
// wants to hold up the service's answers to others can do.
//
//   SlowReader CONNECTIONS QUESTIONS INTERVAL_MS BYTES
//
// Opens CONNECTIONS connections to the service socket (named by
// $KORV_SERVICE_SOCKET_DIR), and on each writes up to QUESTIONS version
// questions without reading, as long as the socket takes them. Once no
// socket has taken a byte for half a second it prints
//
//   slow <connections open> <connections full> <questions written>
//
// ("full": still open and no longer taking questions), then reads BYTES
// bytes from each connection every INTERVAL_MS until its standard input
// ends, and prints "read <bytes> <connections the service closed>".
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ipc/Connection.h"
#include "platform/ipc/Envelope.h"

namespace {

struct Peer {
  int fd = -1;
  std::string pending;  // the rest of a question the socket took in part
  long asked = 0;
  bool full = false;
  bool closed = false;
};

std::string question(uint64_t number) {
  auto body = korv::ipc::encodeEnvelope(korv::ipc::EnvelopeKind::Invocation,
                                        "getVersionWithReply:", number, {});
  if (!body) return {};
  const auto length = static_cast<uint32_t>(body->size());  // little-endian host
  std::string frame(reinterpret_cast<const char*>(&length), sizeof(length));
  frame.append(reinterpret_cast<const char*>(body->data()), body->size());
  return frame;
}

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes questions while the socket takes them; false once it is closed.
bool ask(Peer& p, long questions) {
  for (;;) {
    if (p.pending.empty()) {
      if (p.asked >= questions) return true;
      p.pending = question(static_cast<uint64_t>(++p.asked));
    }
    const ssize_t n = ::send(p.fd, p.pending.data(), p.pending.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    p.pending.erase(0, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: SlowReader CONNECTIONS QUESTIONS INTERVAL_MS BYTES\n");
    return 2;
  }
  const int connections = std::atoi(argv[1]);
  const long questions = std::atol(argv[2]);
  const int intervalMs = std::atoi(argv[3]);
  const size_t bytes = static_cast<size_t>(std::atol(argv[4]));
  const auto path =
      korv::ipc::Connection::socketPathForServiceName("com.korvane.LUMOServiceController");
  if (!path) return 2;

  std::vector<Peer> peers;
  for (int i = 0; i < connections; ++i) {
    Peer p;
    p.fd = connectTo(*path);
    if (p.fd >= 0) peers.push_back(std::move(p));
  }
  // Ask until no socket has taken anything for half a second.
  for (;;) {
    std::vector<pollfd> fds;
    for (auto& p : peers) {
      if (!p.closed && (p.asked < questions || !p.pending.empty()))
        fds.push_back({p.fd, POLLOUT, 0});
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 500) <= 0) break;
    for (auto& p : peers) {
      if (!p.closed && !ask(p, questions)) p.closed = true;
    }
  }
  int open = 0, full = 0;
  long asked = 0;
  for (auto& p : peers) {
    asked += p.asked;
    if (p.closed) continue;
    ++open;
    p.full = p.asked < questions || !p.pending.empty();
    full += p.full ? 1 : 0;
  }
  std::printf("slow %d %d %ld\n", open, full, asked);
  std::fflush(stdout);

  // Then a trickle of reading, until told to stop.
  size_t read = 0;
  std::vector<char> buffer(bytes > 0 ? bytes : 1);
  for (;;) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, intervalMs) > 0) {
      char c;
      if (::read(0, &c, 1) <= 0) break;
    }
    for (auto& p : peers) {
      if (p.closed) continue;
      const ssize_t n = ::recv(p.fd, buffer.data(), bytes, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) p.closed = true;
      if (n > 0) read += static_cast<size_t>(n);
    }
  }
  int closed = 0;
  for (auto& p : peers) closed += p.closed ? 1 : 0;
  std::printf("read %zu %d\n", read, closed);
  std::fflush(stdout);
  for (auto& p : peers) ::close(p.fd);
  return 0;
}

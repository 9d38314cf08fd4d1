// The reference service (its test build) at terminal-server scale: 2,000
// host connections of 64 users, each connection asking one RUM command (the
// policy fetch a host sends after its handshake) a second, spread evenly over
// the second. Needs root: the load comes from one process per user that
// takes that user's uid and the test host group as its groups, so the kernel
// records each connection with the host group (SO_PEERCRED) and the service
// verifies it as it verifies the installed host. The users are numbers only;
// no account is made. The service runs with --no-signature-check (the load
// generator is not a signed host; the group check stays) and a connection
// total raised to fit the load (--max-connections), and starts with the
// usual soft descriptor limit of 1,024, as a unit's service does.
//
// Each user's process is started by a process of its own, as a browser
// starts its hosts: the service refuses a second host of a connected host's
// parent. One process holds all of a user's connections on one epoll set.
//
//   Quiet             the answer latency over a window (p50, p99, max), the
//                     service's CPU time over it (/proc/<pid>/stat), its
//                     resident set (VmRSS) and peak (VmHWM, reset at the
//                     window's start), and the resident set per connection
//                     (at load minus idle, divided by the connections)
//   UnderSlowReaders  the same while one more user (with the host group too)
//                     opens the 32 connections a user may have, pipelines
//                     version questions on each until the service stops
//                     reading them, then reads 300 bytes of answers every
//                     4.9 s on each (the tests' SlowReader). The window opens
//                     before the attacker starts, so it holds the whole
//                     attack: the questions piling up, the trickle, and the
//                     service closing the connections whose answers are not
//                     taken within 5 s.
//
// Counters: p50_ms, p99_ms, max_ms, answers (in the window), over_20ms,
// late (turns a connection skipped because its previous answer had not come
// within the second), wrong (answers that were not the policy answer, or
// frames nobody asked for), refused (connections not answered at the
// handshake or closed by the service), cpu_pct (of one core), rss_idle_mib,
// rss_mib, hwm_mib, per_conn_kib, threads; setup_s and setup_cpu_s (connecting
// and handshaking every connection, and the service's CPU time for it); under
// attack also attack_open, attack_full (connections whose sockets took no
// more questions), attack_questions and attack_closed (closed by the
// service for answers not taken).
//
//   KORV_BENCH_CONNECTIONS   connections (default 2000)
//   KORV_BENCH_SECONDS       each window (default 15)
//
//   sudo build/default/bench/service/bench_service
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStats.h"
#include "ServiceLimits.h"
#include "platform/ipc/Envelope.h"
#include "platform/ipc/Interface.h"
#include "support/TestSupport.h"
#include "xpc/KRAXPCProtocol.h"
#include "xpc/KRXPCCodes.h"
#include "xpc/KRXPCRequest.h"
#include "xpc/KRXPCResponse.h"
#include "xpc/XPCProtocol.h"

namespace {

using korv::bench::cpuSeconds;
using korv::bench::statusKiB;

using namespace std::chrono_literals;

constexpr const char* kServiceName = "com.korvane.LUMOServiceController";
constexpr int64_t kSecondNs = 1'000'000'000;
// Users are numbers above the range of real accounts; the attacker is one
// more.
constexpr uid_t kFirstUid = 70000;
constexpr uid_t kAttackerUid = kFirstUid - 1;
// What the policy fetch looks like once the host has checked and rewritten it.
const std::string kPolicyFetch = R"({"text":"{\"cmd\":\"policyfetch\",\"version\":0}"})";

size_t envNumber(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  const long n = std::atol(v);
  return n > 0 ? static_cast<size_t>(n) : fallback;
}

int64_t nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * kSecondNs + t.tv_nsec;
}

std::string frameOf(korv::ipc::EnvelopeKind kind, const std::string& selector, uint64_t reply,
                    const korv::ipc::Arguments& arguments) {
  auto body = korv::ipc::encodeEnvelope(kind, selector, reply, arguments);
  if (!body) return {};
  const auto length = static_cast<uint32_t>(body->size());  // little-endian machine
  std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
  frame.append(reinterpret_cast<const char*>(body->data()), body->size());
  return frame;
}

bool writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Parent to worker: one command and its argument.
struct Command {
  char what;  // 'g' go (arg: the first second's start), 'm' measure, 's' stop and report, 'q'
  int64_t arg;
};
struct Ready {
  int32_t connected;
  int32_t answered;  // the version question answered on each
};
struct Report {
  uint32_t samples;  // microseconds follow
  uint32_t late;
  uint32_t wrong;
  uint32_t closed;
};

// What one user's process does.
struct Plan {
  uid_t uid;
  gid_t hostGid;
  std::string socketPath;
  size_t first;  // index of its first connection among all
  size_t count;
  size_t total;
};

int connectTo(const std::string& path) {
  return korv::test::connectUnix(path);
}

// Whether `body` is a reply carrying a successful KRXPCResponse with the
// policy answer.
bool isPolicyAnswer(const std::string& body, const korv::ipc::Interface& remote) {
  auto decoder =
      korv::ipc::EnvelopeDecoder::open(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (!decoder || decoder->kind() != korv::ipc::EnvelopeKind::Reply) return false;
  auto args = decoder->decodeArguments(remote, true);
  if (!args || args->empty() || !(*args)[0]) return false;
  const auto* ref = std::get_if<fnd::ObjectRef>(&(*args)[0]->storage());
  if (!ref) return false;
  auto response = std::dynamic_pointer_cast<const KRXPCResponse>(*ref);
  return response && response->result() == KRXPCResultSuccess && response->responseInfo() &&
         fnd::findString(*response->responseInfo(), KRXPCResponseParamsKey);
}

struct Conn {
  int fd = -1;
  std::string in;  // what arrived of the frames not yet handled
  bool waiting = false;
  bool closed = false;
  int64_t sent = 0;
  int64_t next = 0;
};

// One user's process: connects, asks the version on each connection, then
// on the parent's word sends one RUM command a second on each and times the
// answers. Runs with the user's uid and the host group; never returns
// through the caller's stack.
[[noreturn]] void runUser(const Plan& plan, int ctl, int out) {
  const gid_t groups[] = {plan.hostGid};
  if (::setgroups(1, groups) != 0 || ::setresgid(plan.hostGid, plan.hostGid, plan.hostGid) != 0 ||
      ::setresuid(plan.uid, plan.uid, plan.uid) != 0) {
    _exit(3);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // cleared by the change of identity

  const std::string version =
      frameOf(korv::ipc::EnvelopeKind::Invocation, KRAXPCProtocol::kGetVersionSelector, 1, {});
  fnd::Dictionary info;
  info.emplace(KRXPCRequestParamsKey, fnd::Value(kPolicyFetch));
  auto request =
      KRXPCRequest::initWithTarget(KRXPCTargetORQ, KRXPCActionNativeCommandRequest, info);
  // Each connection has one command out at a time: one reply number does.
  const std::string command =
      frameOf(korv::ipc::EnvelopeKind::Invocation, KRAXPCProtocol::kExecuteRequestSelector, 2,
              {fnd::Value(fnd::ObjectRef(request))});
  auto remote = korv::ipc::Interface::interfaceWithProtocol(XPCProtocol::protocol());
  configureAllowedClasses(*remote);

  std::vector<Conn> conns(plan.count);
  Ready ready{0, 0};
  const timeval wait{10, 0};
  for (auto& c : conns) {
    c.fd = connectTo(plan.socketPath);
    if (c.fd < 0) {
      c.closed = true;
      continue;
    }
    ++ready.connected;
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    uint32_t length = 0;
    std::string body;
    if (writeAll(c.fd, version.data(), version.size()) && readAll(c.fd, &length, sizeof length)) {
      body.resize(length);
      if (readAll(c.fd, body.data(), length)) ++ready.answered;
    }
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  }
  if (!writeAll(out, &ready, sizeof ready)) _exit(4);

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = conns.size();
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ctl, &ev);
  for (size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].closed) continue;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }

  bool going = false, measuring = false;
  std::vector<uint32_t> samples;
  Report tally{0, 0, 0, 0};
  std::string golden;  // the first policy answer, checked whole; the rest must equal it
  std::vector<char> buffer(16384);
  epoll_event events[64];
  for (;;) {
    int timeoutMs = -1;
    const int64_t now = nowNs();
    if (going) {
      int64_t soonest = INT64_MAX;
      for (const auto& c : conns) {
        if (!c.closed) soonest = std::min(soonest, c.next);
      }
      if (soonest != INT64_MAX) {
        timeoutMs = soonest <= now ? 0 : static_cast<int>((soonest - now + 999'999) / 1'000'000);
      }
    }
    const int n = ::epoll_wait(ep, events, 64, timeoutMs);
    for (int e = 0; e < n; ++e) {
      const size_t i = events[e].data.u64;
      if (i == conns.size()) {
        Command cmd{};
        if (!readAll(ctl, &cmd, sizeof cmd) || cmd.what == 'q') _exit(0);
        if (cmd.what == 'g') {
          going = true;
          for (size_t k = 0; k < conns.size(); ++k) {
            // Spread over the second by the connection's place among all.
            conns[k].next = cmd.arg + static_cast<int64_t>((plan.first + k) * kSecondNs /
                                                           std::max<size_t>(plan.total, 1));
          }
        } else if (cmd.what == 'm') {
          measuring = true;
          samples.clear();
          tally = Report{0, 0, 0, 0};
        } else if (cmd.what == 's') {
          measuring = false;
          tally.samples = static_cast<uint32_t>(samples.size());
          for (const auto& c : conns) tally.closed += c.closed ? 1 : 0;
          if (!writeAll(out, &tally, sizeof tally) ||
              !writeAll(out, samples.data(), samples.size() * sizeof(uint32_t))) {
            _exit(4);
          }
        }
        continue;
      }
      Conn& c = conns[i];
      for (;;) {
        const ssize_t r = ::recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (r > 0) {
          c.in.append(buffer.data(), static_cast<size_t>(r));
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c.closed = true;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          ::close(c.fd);
        }
        if (r < 0 && errno == EINTR) continue;
        break;
      }
      const int64_t arrived = nowNs();
      uint32_t length = 0;
      while (c.in.size() >= sizeof length) {
        std::memcpy(&length, c.in.data(), sizeof length);
        if (c.in.size() < sizeof length + length) break;
        std::string body = c.in.substr(sizeof length, length);
        c.in.erase(0, sizeof length + length);
        if (!c.waiting) {
          ++tally.wrong;
          continue;
        }
        c.waiting = false;
        if (measuring) samples.push_back(static_cast<uint32_t>((arrived - c.sent) / 1000));
        if (golden.empty() && isPolicyAnswer(body, *remote)) golden = body;
        if (body != golden) ++tally.wrong;
      }
    }
    if (!going) continue;
    const int64_t t = nowNs();
    for (auto& c : conns) {
      if (c.closed || c.next > t) continue;
      // Keep to the grid; a connection whose answer has not come by its next
      // turn skips that turn.
      while (c.next <= t) c.next += kSecondNs;
      if (c.waiting) {
        if (measuring) ++tally.late;
        continue;
      }
      const ssize_t w = ::send(c.fd, command.data(), command.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w != static_cast<ssize_t>(command.size())) {
        // The socket is empty between commands: a short write means it is
        // gone.
        c.closed = true;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        continue;
      }
      c.waiting = true;
      c.sent = t;
    }
  }
}

void resetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

struct User {
  pid_t browser = -1;  // the stand-in parent; the user's process is its child
  int ctl = -1;
  int out = -1;
  size_t count = 0;
};

struct Window {
  std::vector<uint32_t> micros;
  Report tally{0, 0, 0, 0};
  std::chrono::steady_clock::time_point start;
  double cpu = 0;  // seconds of the service's CPU time
  double seconds = 0;
  uint64_t rssKiB = 0, hwmKiB = 0, threads = 0;
};

// The service and its users, made once for the run.
struct World {
  std::string error;
  korv::test::TempDir dir;
  pid_t service = -1;
  gid_t hostGid = 0;
  size_t connections = 0;
  std::vector<User> users;
  uint64_t idleKiB = 0;
  double setupSeconds = 0, setupCpu = 0;
  int32_t connected = 0, answered = 0;

  World() {
    if (!korv::test::runningAsRoot()) {
      error = "needs root: the load takes other users' identities";
      return;
    }
    auto group = korv::test::testHostGroup();
    if (!group) {
      error = "the test host group cannot be made";
      return;
    }
    hostGid = *group;
    connections = envNumber("KORV_BENCH_CONNECTIONS", 2000);
    ::chmod(dir.path().c_str(), 0755);
    if (!startService()) return;
    idleKiB = statusKiB(service, "VmRSS");
    startUsers();
  }

  ~World() {
    for (auto& u : users) {
      const Command quit{'q', 0};
      if (u.ctl >= 0) (void)writeAll(u.ctl, &quit, sizeof quit);
    }
    for (auto& u : users) {
      if (u.browser > 0) ::waitpid(u.browser, nullptr, 0);
      ::close(u.ctl);
      ::close(u.out);
    }
    if (service > 0) {
      ::kill(service, SIGTERM);
      ::waitpid(service, nullptr, 0);
    }
  }

  std::string socketPath() const { return dir.path() + "/" + kServiceName; }
  std::string logPath() const { return dir.path() + "/service.log"; }

  bool startService() {
    korv::test::writeFile(
        dir.path() + "/policy.json",
        R"({"version": 7, "rum_allowed_extensions": ["abcdefghijklmnopabcdefghijklmnop"], )"
        R"("rum_throttle_cnt": 20})");
    // Room for the attacker's connections and the probes beside the load.
    const std::string total =
        std::to_string(connections + 2 * korv::service::kMaxConnectionsPerUid);
    service = ::fork();
    if (service == 0) {
      const int log = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      // The soft limit a unit's service starts with.
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::setenv("KORV_SERVICE_SOCKET_DIR", dir.path().c_str(), 1);
      const std::string policy = dir.path() + "/policy.json";
      ::execl(KORV_SERVICE_BINARY, KORV_SERVICE_BINARY, "--policy", policy.c_str(), "--host-group",
              korv::test::kTestHostGroup, "--no-signature-check", "--max-connections",
              total.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const int fd = connectTo(socketPath());
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline ||
          ::waitpid(service, nullptr, WNOHANG) == service) {
        error = "the service did not come up: " + korv::test::readFile(logPath());
        service = -1;
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(500ms);  // the probe's connection has come and gone
    return true;
  }

  void startUsers() {
    const size_t perUid = korv::service::kMaxConnectionsPerUid;
    const size_t count = std::max<size_t>(50, (connections + perUid - 1) / perUid);
    const double cpu0 = cpuSeconds(service);
    const auto start = std::chrono::steady_clock::now();
    size_t first = 0;
    for (size_t u = 0; u < count; ++u) {
      const size_t mine = connections / count + (u < connections % count ? 1 : 0);
      int ctl[2], out[2];
      if (::pipe2(ctl, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        error = "pipe";
        return;
      }
      const Plan plan{
          static_cast<uid_t>(kFirstUid + u), hostGid, socketPath(), first, mine, connections};
      const pid_t browser = ::fork();
      if (browser == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const pid_t host = ::fork();
        if (host == 0) runUser(plan, ctl[0], out[1]);
        int status = 0;
        ::waitpid(host, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
      }
      ::close(ctl[0]);
      ::close(out[1]);
      users.push_back(User{browser, ctl[1], out[0], mine});
      first += mine;
    }
    // Each accept costs the service more the more hosts it has (it reads
    // every other host's parent): on a busy machine, minutes.
    const auto deadline = start + 600s;
    for (auto& u : users) {
      Ready ready{};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{u.out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1 ||
          !readAll(u.out, &ready, sizeof ready)) {
        error = "a user's process did not connect";
        return;
      }
      connected += ready.connected;
      answered += ready.answered;
    }
    setupSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    setupCpu = cpuSeconds(service) - cpu0;
    const Command go{'g', nowNs() + 200'000'000};
    for (auto& u : users) (void)writeAll(u.ctl, &go, sizeof go);
  }

  void tell(char what) {
    const Command c{what, 0};
    for (auto& u : users) (void)writeAll(u.ctl, &c, sizeof c);
  }

  // A window opens: the users start timing, the service's CPU time and
  // peak are taken from here.
  void begin(Window& w) {
    tell('m');
    w.cpu = cpuSeconds(service);
    resetPeak(service);
    w.start = std::chrono::steady_clock::now();
  }
  // ... and closes `length` after it opened.
  void end(Window& w, std::chrono::seconds length) {
    std::this_thread::sleep_until(w.start + length);
    tell('s');
    w.cpu = cpuSeconds(service) - w.cpu;
    w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - w.start).count();
    w.rssKiB = statusKiB(service, "VmRSS");
    w.hwmKiB = statusKiB(service, "VmHWM");
    w.threads = statusKiB(service, "Threads");
    for (auto& u : users) {
      Report r{};
      if (!readAll(u.out, &r, sizeof r)) continue;
      std::vector<uint32_t> got(r.samples);
      if (!readAll(u.out, got.data(), got.size() * sizeof(uint32_t))) continue;
      w.micros.insert(w.micros.end(), got.begin(), got.end());
      w.tally.late += r.late;
      w.tally.wrong += r.wrong;
      w.tally.closed += r.closed;
    }
    std::sort(w.micros.begin(), w.micros.end());
  }
};

World& world() {
  static World w;
  return w;
}

double percentileMs(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i =
      std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i] / 1000.0;
}

void report(benchmark::State& state, const World& w, const Window& win) {
  state.SetIterationTime(win.seconds);
  auto& c = state.counters;
  c["connections"] = static_cast<double>(w.connected);
  c["p50_ms"] = percentileMs(win.micros, 0.50);
  c["p99_ms"] = percentileMs(win.micros, 0.99);
  c["max_ms"] = win.micros.empty() ? 0 : win.micros.back() / 1000.0;
  c["answers"] = static_cast<double>(win.micros.size());
  c["over_20ms"] = static_cast<double>(
      win.micros.end() - std::upper_bound(win.micros.begin(), win.micros.end(), 20'000u));
  c["late"] = win.tally.late;
  c["wrong"] = win.tally.wrong;
  c["refused"] = static_cast<double>(w.connected - w.answered) + win.tally.closed;
  c["cpu_pct"] = win.seconds > 0 ? 100.0 * win.cpu / win.seconds : 0;
  c["rss_idle_mib"] = static_cast<double>(w.idleKiB) / 1024.0;
  c["rss_mib"] = static_cast<double>(win.rssKiB) / 1024.0;
  c["hwm_mib"] = static_cast<double>(win.hwmKiB) / 1024.0;
  c["per_conn_kib"] = w.connected > 0 ? static_cast<double>(win.rssKiB - w.idleKiB) /
                                            static_cast<double>(w.connected)
                                      : 0;
  c["threads"] = static_cast<double>(win.threads);
  c["setup_s"] = w.setupSeconds;
  c["setup_cpu_s"] = w.setupCpu;
}

std::chrono::seconds windowLength() {
  return std::chrono::seconds(envNumber("KORV_BENCH_SECONDS", 15));
}

void Quiet(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  std::this_thread::sleep_for(2s);  // every connection past its first command
  for (auto _ : state) {
    Window win;
    w.begin(win);
    w.end(win, windowLength());
    report(state, w, win);
  }
}
BENCHMARK(Quiet)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void UnderSlowReaders(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  for (auto _ : state) {
    // The window holds the whole attack: the questions piling up, the
    // trickle of reading, and the service closing what is not taken.
    Window win;
    w.begin(win);
    korv::test::SpawnOptions o;
    o.args = {std::to_string(korv::service::kMaxConnectionsPerUid), "1000000", "4900", "300"};
    o.env = {{"KORV_SERVICE_SOCKET_DIR", w.dir.path()}, {"PATH", "/usr/bin:/bin"}};
    o.user = std::make_pair(kAttackerUid, w.hostGid);
    korv::test::Child attacker(KORV_SLOW_READER_BINARY, o);
    // "slow <open> <full> <questions>" once its sockets take no more.
    auto line = [&attacker] {
      std::string text;
      while (auto c = attacker.readStdout(1, 60s)) {
        if ((*c)[0] == '\n') break;
        text += *c;
      }
      return text;
    };
    std::istringstream slow(line());
    std::string tag;
    double open = 0, full = 0, questions = 0;
    if (!(slow >> tag >> open >> full >> questions) || tag != "slow") {
      state.SkipWithError("the slow reader did not start");
      w.end(win, 0s);
      return;
    }
    w.end(win, windowLength());
    attacker.closeStdin();
    attacker.wait(30s);
    // Connections the service ended because their answers were not taken.
    const std::string log = korv::test::readFile(w.logPath());
    double closed = 0;
    for (size_t at = 0; (at = log.find("did not take a frame", at)) != std::string::npos; ++at) {
      ++closed;
    }
    report(state, w, win);
    state.counters["attack_open"] = open;
    state.counters["attack_full"] = full;
    state.counters["attack_questions"] = questions;
    state.counters["attack_closed"] = closed;
  }
}
BENCHMARK(UnderSlowReaders)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

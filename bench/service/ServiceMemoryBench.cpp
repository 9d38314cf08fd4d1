// The service's peak resident memory (VmHWM) while one user attacks it,
// each case on a fresh service process:
//
//   TricklingFrames/<bytes>   32 connections of one user each announce a
//                             frame of <bytes> and send it (at most 8 MiB
//                             of it) in 16 KiB pieces, round robin, for at
//                             most 3 s (inside the read deadline);
//   ExpandingArchives         16 connections each send at once a 1.85 MB
//                             archive that names one 1,000-entry dictionary
//                             590 times and carries 150,000 objects nothing
//                             refers to; the service runs with a policy of
//                             max_payload_size 2048 KiB, so the frame passes
//                             the policy's cap and reaches the decoder.
//
// Counters: peak_MiB (VmHWM at the end), start_MiB (VmHWM before),
// service_cpu_s (the service's user and system time during the case),
// refused (connections the service closed). The goal is a peak of at most
// 128 MiB. $KORV_BENCH_SERVICE names another service binary to measure
// (an older build, for a before/after comparison).
//
// Runs as root (the service's socket directory and --allow-unsigned-hosts
// make root's sockets its hosts).
#include <benchmark/benchmark.h>
#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStats.h"
#include "support/ExpandingArchive.h"
#include "support/TestSupport.h"

namespace {

using korv::bench::cpuSeconds;
using korv::bench::statusKiB;

using namespace std::chrono_literals;

const char* serviceBinary() {
  const char* other = std::getenv("KORV_BENCH_SERVICE");
  return other && *other ? other : KORV_SERVICE_BINARY;
}

// The service in a socket directory of its own, with `policy` as its file.
class Service {
 public:
  explicit Service(const std::string& policy) {
    char dir[] = "/tmp/korv-svcmem-XXXXXX";
    dir_ = ::mkdtemp(dir);
    const std::string policyPath = dir_ + "/policy.json";
    std::ofstream(policyPath) << policy;
    socket_ = dir_ + "/com.korvane.LUMOServiceController";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("KORV_SERVICE_SOCKET_DIR", dir_.c_str(), 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(serviceBinary(), serviceBinary(), "--allow-unsigned-hosts", "--policy",
              policyPath.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      const int fd = connect();
      if (fd >= 0) {
        ::close(fd);
        return;
      }
    }
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  int connect() const { return korv::test::connectUnix(socket_); }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_, socket_;
  pid_t pid_ = -1;
};

const char* kPolicy = R"({"rum_allowed_extensions": ["aaaa"]})";

void report(benchmark::State& state, const Service& service, uint64_t startKiB, double cpu0,
            int refused) {
  state.counters["start_MiB"] = static_cast<double>(startKiB) / 1024.0;
  state.counters["peak_MiB"] = static_cast<double>(statusKiB(service.pid(), "VmHWM")) / 1024.0;
  state.counters["service_cpu_s"] = cpuSeconds(service.pid()) - cpu0;
  state.counters["refused"] = refused;
}

void TricklingFrames(benchmark::State& state) {
  const auto announced = static_cast<size_t>(state.range(0));
  const size_t toSend = std::min<size_t>(announced, 8u << 20);
  for (auto _ : state) {
    Service service(kPolicy);
    const uint64_t start = statusKiB(service.pid(), "VmHWM");
    const double cpu0 = cpuSeconds(service.pid());
    std::vector<int> fds;
    std::vector<size_t> sent;
    const uint32_t length = htole32(static_cast<uint32_t>(announced));
    for (int i = 0; i < 32; ++i) {
      const int fd = service.connect();
      if (fd < 0) continue;
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      (void)!::send(fd, &length, sizeof length, MSG_NOSIGNAL);
      fds.push_back(fd);
      sent.push_back(0);
    }
    const std::string chunk(16 * 1024, 'x');
    int refused = 0;
    for (auto until = std::chrono::steady_clock::now() + 3s;
         std::chrono::steady_clock::now() < until;) {
      bool any = false;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0 || sent[i] >= toSend) continue;
        const ssize_t n =
            ::send(fds[i], chunk.data(), std::min(chunk.size(), toSend - sent[i]), MSG_NOSIGNAL);
        if (n > 0) {
          sent[i] += static_cast<size_t>(n);
          any = true;
        } else if (n < 0 && errno != EAGAIN) {
          ::close(fds[i]);
          fds[i] = -1;
          ++refused;
        }
      }
      if (!any) std::this_thread::sleep_for(2ms);
    }
    report(state, service, start, cpu0, refused);
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
}

void ExpandingArchives(benchmark::State& state) {
  const auto archive = korv::test::expandingArchive({590, 1000, 1, 150000});
  const uint32_t length = htole32(static_cast<uint32_t>(archive.size()));
  std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
  frame.append(reinterpret_cast<const char*>(archive.data()), archive.size());
  for (auto _ : state) {
    Service service(R"({"rum_allowed_extensions": ["aaaa"], "max_payload_size": 2048})");
    const uint64_t start = statusKiB(service.pid(), "VmHWM");
    const double cpu0 = cpuSeconds(service.pid());
    std::vector<std::thread> senders;
    std::vector<int> closed(16, 0);
    for (int i = 0; i < 16; ++i) {
      senders.emplace_back([&, i] {
        const int fd = service.connect();
        if (fd < 0) return;
        const timeval wait{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char byte;
        closed[static_cast<size_t>(i)] = ::recv(fd, &byte, 1, 0) <= 0 ? 1 : 0;
        ::close(fd);
      });
    }
    for (auto& t : senders) t.join();
    int refused = 0;
    for (int c : closed) refused += c;
    report(state, service, start, cpu0, refused);
    state.counters["archive_bytes"] = static_cast<double>(archive.size());
  }
}

}  // namespace

BENCHMARK(TricklingFrames)
    ->Arg(64 << 20)   // the largest frame any connection may announce
    ->Arg(272 << 10)  // the largest a verified host may send under the default policy
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(ExpandingArchives)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

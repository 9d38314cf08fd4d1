// The cost of the XPC stand-in on the road of one RUM upload.
//
//   BM_RumCommandRoundTrip  proxy from KRXPCClient (live connection: one lock,
//                           no message), a KRXPCRequest with target 0x20,
//                           action 7000 and the payload under
//                           "KRXPCRequestParamsKey", archived, framed, sent
//                           to an in-process listener, decoded, answered
//                           with a KRXPCResponse carrying a short string.
//   BM_SocketpairRequestAck the payload as one frame over a socketpair to a
//                           thread that answers with a frame as short as the
//                           response: the transport alone, same shape.
//   BM_SocketpairEcho       the payload as one frame, echoed back whole.
//
// Payloads: 1 KiB, 128 KiB (the default upload limit), 16 MiB. Each
// benchmark reports the median and 99th percentile of the per-call latency
// (microseconds) and the payload bytes per second.
//
//   build/<dir>/bench/xpc/bench_xpc --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/xpc/Listener.h"
#include "xpc/KRAXPCExportedObject.h"
#include "xpc/KRAXPCProtocol.h"
#include "xpc/KRXPCClient.h"
#include "xpc/KRXPCCodes.h"
#include "xpc/XPCProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "com.korvane.bench.LUMOServiceController";
// The service's answer: a policy text of the size the relay receives.
const std::string kAnswer =
    R"({"response":{"version":"1","policy":{"rum":{"allowed_extension_ids":["abcdefghijklmnopabcdefghijklmnop"],)"
    R"("rum_throttle_cnt":20,"rum_max_payload_size":128,"policy_fetch_interval":20}}}})";

class RumService final : public KRAXPCProtocol {
 public:
  void executeRequest(KRXPCRequestRef request, ResponseHandler handler) override {
    const bool ok = request && request->xpcAction() == KRXPCActionNativeCommandRequest &&
                    request->requestInfo() &&
                    fnd::findString(*request->requestInfo(), KRXPCRequestParamsKey);
    handler(KRXPCResponse::initWithResult(
        ok ? 1 : 0, fnd::Dictionary{{KRXPCResponseParamsKey, fnd::Value(kAnswer)}}));
  }
  void getVersionWithReply(VersionReply reply) override { reply("bench"); }
};

// The listener and the client, made once for the whole run.
struct Rig {
  std::string dir;
  std::shared_ptr<korv::xpc::Listener> listener;
  std::shared_ptr<KRXPCClient> client;

  Rig() {
    char tmpl[] = "/tmp/korv-bench-xpc-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("KORV_SERVICE_SOCKET_DIR", dir.c_str(), 1);
    auto service = std::make_shared<RumService>();
    listener = korv::xpc::Listener::initWithMachServiceName(kService);
    listener->setDelegate([service](const std::shared_ptr<korv::xpc::Connection>& c) {
      auto exported = korv::xpc::Interface::interfaceWithProtocol(XPCProtocol::protocol());
      configureAllowedClasses(*exported);
      c->setExportedInterface(exported);
      c->setExportedObject(KRAXPCExportedObject::make(service));
      c->resume();
      return true;
    });
    if (!listener->resume()) std::abort();
    client = KRXPCClient::initWithService(kService, XPCProtocol::protocol(), std::nullopt, nullptr);
    client->setShouldMatchProcessVersion(false);
    // Signed peers are out of scope here; the checks answer yes.
    auto yes = [](const korv::platform::AuditToken&) { return true; };
    client->setPeerChecks({yes, yes, yes});
  }
  ~Rig() {
    client->reset();
    listener->invalidate();
    std::filesystem::remove_all(dir);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void report(benchmark::State& state, std::vector<double>& micros, size_t bytes) {
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_RumCommandRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string payload(size, 'r');
  auto& r = rig();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    korv::dispatch::Semaphore done;
    std::string answer;
    r.client->connectAndGetProxyObjectWithCompletion(
        [&](std::shared_ptr<KRAXPCProtocol> proxy, std::optional<fnd::Error>) {
          if (!proxy) {
            done.signal();
            return;
          }
          auto request = KRXPCRequest::initWithTarget(
              KRXPCTargetORQ, KRXPCActionNativeCommandRequest,
              fnd::Dictionary{{KRXPCRequestParamsKey, fnd::Value(payload)}});
          proxy->executeRequest(request, [&](KRXPCResponseRef response) {
            if (response && response->result() == 1 && response->responseInfo())
              if (auto s = fnd::findString(*response->responseInfo(), KRXPCResponseParamsKey))
                answer = *s;
            done.signal();
          });
        });
    done.wait();
    if (answer != kAnswer) {
      state.SkipWithError("no answer");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros, size);
}

// A thread answering each frame over a socketpair: with an equal frame
// (echo) or with a frame of the response's size.
struct FramePeer {
  int fds[2];
  std::thread thread;
  explicit FramePeer(bool echo) {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    const int fd = fds[1];
    thread = std::thread([fd, echo] {
      std::vector<char> buf;
      const std::string ack(kAnswer.size() + 400, 'a');  // about the archived response
      for (;;) {
        uint32_t len;
        if (!readAll(fd, &len, 4)) return;
        buf.resize(len);
        if (!readAll(fd, buf.data(), len)) return;
        if (echo) {
          writeFrame(fd, buf.data(), len);
        } else {
          writeFrame(fd, ack.data(), ack.size());
        }
      }
    });
  }
  ~FramePeer() {
    ::shutdown(fds[0], SHUT_RDWR);
    thread.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  static bool readAll(int fd, void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n) {
      ssize_t r = ::read(fd, c, n);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static void writeFrame(int fd, const char* p, size_t n) {
    uint32_t len = static_cast<uint32_t>(n);
    (void)!::write(fd, &len, 4);
    while (n) {
      ssize_t w = ::write(fd, p, n);
      if (w <= 0) return;
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
};

void runSocketpair(benchmark::State& state, bool echo) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string payload(size, 'r');
  FramePeer peer(echo);
  std::vector<char> back;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    FramePeer::writeFrame(peer.fds[0], payload.data(), payload.size());
    uint32_t len;
    if (!FramePeer::readAll(peer.fds[0], &len, 4)) break;
    back.resize(len);
    FramePeer::readAll(peer.fds[0], back.data(), len);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros, size);
}

void BM_SocketpairRequestAck(benchmark::State& state) {
  runSocketpair(state, false);
}
void BM_SocketpairEcho(benchmark::State& state) {
  runSocketpair(state, true);
}

}  // namespace

#define KORV_SIZES \
  Arg(1 << 10)->Arg(128 << 10)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_RumCommandRoundTrip)->KORV_SIZES;
BENCHMARK(BM_SocketpairRequestAck)->KORV_SIZES;
BENCHMARK(BM_SocketpairEcho)->KORV_SIZES;

BENCHMARK_MAIN();

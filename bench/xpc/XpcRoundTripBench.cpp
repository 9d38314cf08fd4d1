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
//   BM_LibplistFloor        the least libplist work for the same exchange:
//                           the request's object tree (envelope, request,
//                           info dictionary, payload string) built with
//                           plist_new_*, written with plist_to_bin, framed
//                           over a socketpair to a thread that reads it with
//                           plist_from_bin and answers with the response's
//                           tree the same way, read back with plist_from_bin.
//                           No checks, no records: the floor the round trip
//                           is measured against.
//
// Payloads: 1 KiB, 128 KiB (the default upload limit), 16 MiB. Each
// benchmark reports the median and 99th percentile of the per-call latency
// (microseconds), the payload bytes per second, and per call the CPU time
// of all the process's threads (cpu_all_us) and the context switches
// (switches): a thread that sleeps until another wakes it counts one, so
// the latter counts the hops between threads, which a loaded machine's
// wall-clock figures hide.
//
//   build/<dir>/bench/xpc/bench_xpc --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <sys/resource.h>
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

#include "RequestTree.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/ipc/Listener.h"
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
  std::shared_ptr<korv::ipc::Listener> listener;
  std::shared_ptr<KRXPCClient> client;

  Rig() {
    char tmpl[] = "/tmp/korv-bench-xpc-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("KORV_SERVICE_SOCKET_DIR", dir.c_str(), 1);
    auto service = std::make_shared<RumService>();
    listener = korv::ipc::Listener::initWithMachServiceName(kService);
    listener->setDelegate([service](const std::shared_ptr<korv::ipc::Connection>& c) {
      auto exported = korv::ipc::Interface::interfaceWithProtocol(XPCProtocol::protocol());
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
    auto yes = [](const korv::security::AuditToken&) { return true; };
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

// The whole process's CPU time and context switches (every thread's).
struct Usage {
  double cpuMicros = 0;
  double switches = 0;
  static Usage now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto micros = [](const timeval& t) {
      return 1e6 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec);
    };
    return {micros(u.ru_utime) + micros(u.ru_stime),
            static_cast<double>(u.ru_nvcsw) + static_cast<double>(u.ru_nivcsw)};
  }
};

void report(benchmark::State& state, std::vector<double>& micros, size_t bytes,
            const Usage& before) {
  const Usage after = Usage::now();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    const auto calls = static_cast<double>(micros.size());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["cpu_all_us"] = (after.cpuMicros - before.cpuMicros) / calls;
    state.counters["switches"] = (after.switches - before.switches) / calls;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_RumCommandRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string payload(size, 'r');
  auto& r = rig();
  std::vector<double> micros;
  const Usage before = Usage::now();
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
          // As the relay builds it: one copy of the payload.
          fnd::Dictionary info;
          info.emplace(KRXPCRequestParamsKey, fnd::Value(payload));
          auto request = KRXPCRequest::initWithTarget(
              KRXPCTargetORQ, KRXPCActionNativeCommandRequest, std::move(info));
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
  report(state, micros, size, before);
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
  const Usage before = Usage::now();
  for (auto _ : state) {
    const auto start = Clock::now();
    FramePeer::writeFrame(peer.fds[0], payload.data(), payload.size());
    uint32_t len;
    if (!FramePeer::readAll(peer.fds[0], &len, 4)) break;
    back.resize(len);
    FramePeer::readAll(peer.fds[0], back.data(), len);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros, size, before);
}

void BM_SocketpairRequestAck(benchmark::State& state) {
  runSocketpair(state, false);
}
void BM_SocketpairEcho(benchmark::State& state) {
  runSocketpair(state, true);
}

// Writes the tree as one frame; false when the socket failed.
bool sendTree(int fd, plist_t tree) {
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(tree, &bin, &length);
  plist_free(tree);
  if (!bin) return false;
  FramePeer::writeFrame(fd, bin, length);
  plist_to_bin_free(bin);
  return true;
}

// Reads one frame and parses it; the payload string's length (0 on failure).
size_t receiveTree(int fd, std::vector<char>& buf) {
  uint32_t len;
  if (!FramePeer::readAll(fd, &len, 4)) return 0;
  buf.resize(len);
  if (!FramePeer::readAll(fd, buf.data(), len)) return 0;
  plist_t root = nullptr;
  plist_from_bin(buf.data(), len, &root);
  if (!root) return 0;
  plist_t objects = plist_dict_get_item(root, "$objects");
  uint64_t n = 0;
  plist_get_string_ptr(plist_array_get_item(objects, 7), &n);
  plist_free(root);
  return static_cast<size_t>(n);
}

void BM_LibplistFloor(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string payload(size, 'r');
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread peer([fd = fds[1]] {
    std::vector<char> buf;
    while (receiveTree(fd, buf) > 0) {
      if (!sendTree(fd, korv::bench::archiveTree(
                            "executeRequest:withResponseHandler:", "KRXPCResponseParamsKey",
                            kAnswer, "KRXPCResponse")))
        return;
    }
  });
  std::vector<char> back;
  std::vector<double> micros;
  const Usage before = Usage::now();
  for (auto _ : state) {
    const auto start = Clock::now();
    sendTree(fds[0], korv::bench::archiveTree("executeRequest:withResponseHandler:",
                                              "KRXPCRequestParamsKey", payload, "KRXPCRequest"));
    if (receiveTree(fds[0], back) != kAnswer.size()) {
      state.SkipWithError("no answer");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::shutdown(fds[0], SHUT_RDWR);
  peer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  report(state, micros, size, before);
}

}  // namespace

// 16 MiB takes seconds a call on a loaded machine: five calls whatever the
// minimum time, so its median is not a single sample.
#define KORV_SIZES(bm)                                                                       \
  BENCHMARK(bm)->Arg(1 << 10)->Arg(128 << 10)->UseRealTime()->Unit(benchmark::kMicrosecond); \
  BENCHMARK(bm)->Arg(16 << 20)->Iterations(5)->UseRealTime()->Unit(benchmark::kMicrosecond)
KORV_SIZES(BM_RumCommandRoundTrip);
KORV_SIZES(BM_LibplistFloor);
KORV_SIZES(BM_SocketpairRequestAck);
KORV_SIZES(BM_SocketpairEcho);

BENCHMARK_MAIN();

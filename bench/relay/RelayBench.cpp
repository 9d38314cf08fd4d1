// Relay benchmarks.
//
// 1. Validation and rewrite of a realistic upload (1 KiB, 128 KiB, 16 MiB)
//    against the least POCO JSON work for the same result: parse the
//    message, parse its "text", stringify both. Goal: within 1.1x the time.
// 2. Reading and answering one frame through pipes against a raw copy of
//    the same bytes (read the length and the body into a buffer of the
//    declared size, write both back).
//
// Peak memory: BM_PeakMemory runs each operation once and reports the
// highest heap use above the starting level, in MiB (counted in operator
// new/delete below).
// GCC cannot see that the counting operator new hands out malloc blocks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <benchmark/benchmark.h>

#include "relay/KLUMONativeService.h"
#include "relay/RecordingService.h"
#include "utils/LoggingHooks.h"

static std::atomic<int64_t> gHeapNow{0};
static std::atomic<int64_t> gHeapPeak{0};

void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const int64_t now = gHeapNow.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gHeapPeak.load(std::memory_order_relaxed);
  while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gHeapNow.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}

namespace {

using korv::test::RecordingService;

void silenceLogs() {
  static const bool done = [] {
    KRUtils::Logging::ensureBootstrapped();
    KRUtils::Logging::installHooks([](const CMessageContext&) { return 1; },
                                   [](const CMessageContext&, const std::string&) { return 0; });
    return true;
  }();
  (void)done;
}

// An upload as a RUM extension sends it: page views with URLs, timings,
// numbers and long user-agent and stack strings.
std::string makeUpload(size_t targetBytes) {
  std::string rum =
      R"({"cmd":"upload","version":3,"rum":{"session":"6f1c2a9e-4b7d-4f0e-9a51-2c8d7e3b1f04",)"
      R"("device":{"os":"macOS 14.4","cores":8,"memoryGb":16},"events":[)";
  const std::string ua =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/124.0.0.0 Safari/537.36";
  // The message escapes the quotes of "text", about 1.2x the request.
  const size_t requestTarget = targetBytes * 10 / 12;
  for (int i = 0; rum.size() < requestTarget; ++i) {
    if (i) rum += ",";
    const std::string n = std::to_string(i);
    rum += R"({"type":"pageview","url":"https://shop.example.test/catalog/item/)" + n +
           R"(?ref=campaign&utm_source=newsletter&utm_medium=email","ts":)" +
           std::to_string(1714558830123LL + i * 17) + R"(,"duration":)" +
           std::to_string(100 + i % 900) + R"(.)" + std::to_string(i % 1000) +
           R"(,"status":200,"ua":")" + ua +
           R"(","resources":[{"name":"https://cdn.example.test/static/app.)" + n +
           R"(.js","size":)" + std::to_string(40000 + i) +
           R"(,"timing":{"dns":1.25,"tcp":3.5,"tls":12.75,"ttfb":45.125,"download":220.5}},)"
           R"({"name":"https://img.example.test/p/)" +
           n + R"(.webp","size":18234,"cached":true}],"error":null})";
  }
  rum += "]}}";
  Poco::JSON::Object message;
  message.set("text", rum);
  message.set("tabId", 1187);
  std::ostringstream out;
  message.stringify(out);
  return out.str();
}

const std::string& upload(size_t bytes) {
  static std::map<size_t, std::string> cache;
  auto it = cache.find(bytes);
  if (it == cache.end()) it = cache.emplace(bytes, makeUpload(bytes)).first;
  return it->second;
}

// The least POCO work that produces the same rewritten message.
std::string pocoFloor(const std::string& text) {
  Poco::JSON::Parser outerParser;
  auto outer = outerParser.parse(text).extract<Poco::JSON::Object::Ptr>();
  Poco::JSON::Parser innerParser;
  auto inner =
      innerParser.parse(outer->getValue<std::string>("text")).extract<Poco::JSON::Object::Ptr>();
  std::ostringstream innerOut;
  inner->stringify(innerOut);
  outer->set("text", innerOut.str());
  inner = nullptr;
  std::ostringstream outerOut;
  outer->stringify(outerOut);
  return outerOut.str();
}

std::string relayValidate(const std::string& text) {
  auto relay = std::make_shared<RecordingService>()->makeRelay();
  std::string message = text;
  std::string command;
  if (!relay->validateAndParseExtensionPayload(message, command)) std::abort();
  return message;
}

void BM_Validate(benchmark::State& state) {
  silenceLogs();
  const std::string& text = upload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(relayValidate(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PocoFloor(benchmark::State& state) {
  const std::string& text = upload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy = text;  // the relay's input is a copy it may rewrite
    benchmark::DoNotOptimize(pocoFloor(copy));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ---- Frames through pipes ----

struct PipeRig {
  int in[2];
  int out[2];
  PipeRig() {
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) std::abort();
    // Large frames move in 1 MiB pipe steps on both sides.
    ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  }
};

void writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
}

void drainFrame(int fd, std::vector<char>& buffer, size_t total) {
  size_t got = 0;
  while (got < total) {
    ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), total - got));
    if (n <= 0) std::abort();
    got += static_cast<size_t>(n);
  }
}

bool readAll(int fd, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The floor: what any reader must do with the bytes.
void rawCopy(int inFd, int outFd) {
  uint32_t length = 0;
  if (!readAll(inFd, reinterpret_cast<char*>(&length), 4)) std::abort();
  std::string body(length, '\0');
  if (!readAll(inFd, body.data(), length)) std::abort();
  writeAll(outFd, std::string(reinterpret_cast<const char*>(&length), 4));
  writeAll(outFd, body);
}

std::string framed(const std::string& body) {
  uint32_t len = static_cast<uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&len), 4) + body;
}

template <class Step>
void runFrames(benchmark::State& state, Step step) {
  silenceLogs();
  const std::string f = framed(upload(static_cast<size_t>(state.range(0))));
  PipeRig rig;
  std::vector<char> sink(1 << 20);
  for (auto _ : state) {
    std::thread writer([&] { writeAll(rig.in[1], f); });
    std::thread drainer([&] { drainFrame(rig.out[0], sink, f.size()); });
    step(rig);
    writer.join();
    drainer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
  for (int fd : {rig.in[0], rig.in[1], rig.out[0], rig.out[1]}) ::close(fd);
}

void BM_FrameRelay(benchmark::State& state) {
  runFrames(state, [](PipeRig& rig) {
    // The relay borrows the pipe ends (duplicates, closed with it).
    auto relay =
        std::make_shared<RecordingService>()->makeRelay(::dup(rig.in[0]), ::dup(rig.out[1]));
    relay->max_payload_size = UINT32_MAX;
    std::string message = relay->readRumMessageOnThread();
    relay->sendMessageToExtension(message);
  });
}

void BM_FrameRawCopy(benchmark::State& state) {
  runFrames(state, [](PipeRig& rig) { rawCopy(rig.in[0], rig.out[1]); });
}

// ---- Peak heap ----
// Every operator new of the process (POCO's included) is counted with the
// block's usable size, so the peak of one operation is exact and free of the
// noise of resident-set sampling.

template <class Op>
double peakHeapMiB(Op op) {
  const int64_t base = gHeapNow.load();
  gHeapPeak.store(base);
  op();
  return static_cast<double>(gHeapPeak.load() - base) / (1024.0 * 1024.0);
}

void BM_PeakMemory(benchmark::State& state) {
  silenceLogs();
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string& text = upload(size);
  const std::string f = framed(text);
  double validate = 0, floor = 0, relayFrame = 0, rawFrame = 0;
  for (auto _ : state) {
    validate = peakHeapMiB([&] { benchmark::DoNotOptimize(relayValidate(text)); });
    floor = peakHeapMiB([&] {
      std::string copy = text;
      benchmark::DoNotOptimize(pocoFloor(copy));
    });
    auto frameOp = [&](bool relayed) {
      return peakHeapMiB([&] {
        PipeRig rig;
        std::vector<char> sink(1 << 20);
        std::thread writer([&] { writeAll(rig.in[1], f); });
        std::thread drainer([&] { drainFrame(rig.out[0], sink, f.size()); });
        if (relayed) {
          auto relay = std::make_shared<RecordingService>()->makeRelay(rig.in[0], rig.out[1]);
          relay->max_payload_size = UINT32_MAX;
          relay->sendMessageToExtension(relay->readRumMessageOnThread());
        } else {
          rawCopy(rig.in[0], rig.out[1]);
        }
        writer.join();
        drainer.join();
      });
    };
    relayFrame = frameOp(true);
    rawFrame = frameOp(false);
  }
  state.counters["validate_MiB"] = validate;
  state.counters["pocoFloor_MiB"] = floor;
  state.counters["validate_ratio"] = floor > 0 ? validate / floor : 0;
  state.counters["frameRelay_MiB"] = relayFrame;
  state.counters["frameRaw_MiB"] = rawFrame;
  state.counters["input_MiB"] = static_cast<double>(f.size()) / (1024.0 * 1024.0);
}

constexpr int64_t kSizes[] = {1 << 10, 128 << 10, 16 << 20};

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t s : kSizes) b->Arg(s);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Validate)->Apply(sizes);
BENCHMARK(BM_PocoFloor)->Apply(sizes);
BENCHMARK(BM_FrameRelay)->Apply(sizes);
BENCHMARK(BM_FrameRawCopy)->Apply(sizes);
BENCHMARK(BM_PeakMemory)->Arg(16 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

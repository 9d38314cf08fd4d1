// The host end to end: a real host under a Chrome-signed launcher (as the
// unprivileged test user) talking to the real, signed service (as root),
// through real pipes. Needs root, like the end-to-end tests.
//
// Upload/<size>: from a frame written to the host's input to its answer
// read from its output, without the host's fixed one-second waits.
//   A host turn is: [wait 1000 ms on the stop event] -> start a reader thread
//   that reads the frame -> [the waiting side sleeps its 1000 ms read pass]
//   -> validate, forward to the service, wait for its answer, parse the
//   policy, write the answer. Every frame is written right after the
//   previous answer arrived, so it is already waiting when the next turn's
//   reader starts, and answer-to-answer is the two fixed waits plus the
//   work, or one wait plus the work when the reader has its frame before the
//   waiting side first looks (no read pass then). The time reported is
//   answer-to-answer minus the waits the turn held (2000 ms, or 1000 ms for
//   a turn shorter than two seconds). The
//   reader's work (the pipe transfer and the body's copy into the log) runs
//   inside the read pass; it is reported apart as read_ms (from the start
//   of the reader's turn, 1000 ms after the previous answer, to the moment
//   the pipe is empty) and is hidden from the answer time as long as it
//   stays under the pass (turn_ms would then show 3000 ms and more).
//
// Startup: from fork of the launcher to the host's first read of standard
// input (the pipe's byte count, FIONREAD, drops below the frame written
// before the start).
//
// Memory: the host's resident set after its first answer (idle) and after a
// 16 MiB upload (VmRSS, and the peak VmHWM), and the service's resident set
// before the upload and its peak while it serves it (its peak is reset
// first through /proc/<pid>/clear_refs, so earlier runs do not count).
// The *_x counters are the peak above rest over the frame's (host) or the
// request's (service) size; host_returned_x is how much of the turn's peak
// was given back half a second after the answer.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "E2EFixture.h"
#include "support/TestSupport.h"

namespace {

using namespace korv::e2e;
using korv::test::frame;
using Clock = std::chrono::steady_clock;

constexpr auto kTurnWaits = std::chrono::milliseconds(2000);  // stop-event wait + read pass
constexpr auto kTurnWait = std::chrono::milliseconds(1000);

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Resets a process's peak resident set (VmHWM) to its current one.
void resetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

size_t pending(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

// One sandbox, one service, one long-lived host for the upload runs.
struct World {
  std::unique_ptr<Sandbox> box;
  std::unique_ptr<Service> service;
  std::unique_ptr<Process> host;
  std::string answer;
  Clock::time_point lastAnswer;
  std::string error;

  World() {
    if (!korv::test::runningAsRoot()) {
      error = "needs root to run the service";
      return;
    }
    if (!Sandbox::prerequisites(&error)) return;
    box = std::make_unique<Sandbox>();
    // No throttle in reach, no policy-fetch gap, 64 MiB frames allowed:
    // nothing but the relay's own work is measured.
    box->writePolicy(Sandbox::policyJson(2000000000, 65536, 0));
    service = box->startService({}, &error);
    if (!service) return;
    answer = box->expectedAnswer();
    host = startHost();
  }

  std::unique_ptr<Process> startHost() {
    auto h = box->startHost(Parent::Chrome, originOf(kExtensionId));
    h->write(frame(policyFetchBody()));
    auto got = h->readFrame(std::chrono::seconds(20));
    lastAnswer = Clock::now();
    if (got != answer) error = "the host did not answer its policy fetch";
    return h;
  }
};

World& world() {
  static World w;
  return w;
}

void Upload(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string body = uploadBody("{\"blob\":\"" + std::string(size, 'r') + "\"}");
  const std::string bytes = frame(body);
  // One turn: the frame written (on a thread: frames larger than the pipe
  // block the writer until the host reads) and its answer read; the time
  // the answer came, or nothing when it was wrong or missing.
  Clock::time_point drained;
  auto turn = [&]() -> std::optional<Clock::time_point> {
    std::thread writer([&] {
      w.host->write(bytes);
      while (pending(w.host->stdinFd()) > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      drained = Clock::now();
    });
    auto got = w.host->readFrame(std::chrono::seconds(30));
    const auto answered = Clock::now();
    writer.join();
    if (got != w.answer) return std::nullopt;
    return answered;
  };
  // One untimed turn first: answer-to-answer needs a previous answer read
  // the moment it came, which the one before this benchmark may not have
  // been (another benchmark, or the host's start, read it later).
  if (auto first = turn()) {
    w.lastAnswer = *first;
  } else {
    state.SkipWithError("wrong or no answer");
    return;
  }
  double readMs = 0, turnMs = 0;
  for (auto _ : state) {
    const auto previous = w.lastAnswer;
    const auto answered = turn();
    if (!answered) {
      state.SkipWithError("wrong or no answer");
      break;
    }
    w.lastAnswer = *answered;
    // A reader that has its frame before the waiting side first looks
    // ends the turn without a read pass: the turn then holds one fixed
    // wait, not two (small frames, already in the pipe, often do).
    const auto taken = *answered - previous;
    const auto fixed = taken >= kTurnWaits ? kTurnWaits : kTurnWait;
    state.SetIterationTime(std::chrono::duration<double>(taken - fixed).count());
    readMs += ms(drained - previous - kTurnWait);
    turnMs += ms(*answered - previous);
  }
  state.counters["read_ms"] = benchmark::Counter(readMs, benchmark::Counter::kAvgIterations);
  state.counters["turn_ms"] = benchmark::Counter(turnMs, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(Upload)
    ->Arg(1 << 10)
    ->Arg(128 << 10)
    ->Arg(16 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

void Startup(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const std::string first = frame(policyFetchBody());
  for (auto _ : state) {
    const auto start = Clock::now();
    auto h = w.box->startHost(Parent::Chrome, originOf(kExtensionId));
    h->write(first);
    while (pending(h->stdinFd()) == first.size())
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    h->readFrame(std::chrono::seconds(20));
    h->closeStdin();
    h->wait(std::chrono::seconds(20));
  }
}
BENCHMARK(Startup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void Memory(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const std::string big = frame(uploadBody("{\"blob\":\"" + std::string(16 << 20, 'm') + "\"}"));
  for (auto _ : state) {
    auto h = w.startHost();
    auto pid = h->childPid(std::chrono::seconds(5));
    if (!pid) {
      state.SkipWithError("no host process");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto idle = memoryOf(*pid);
    const pid_t servicePid = w.service->pid();
    resetPeak(servicePid);
    auto serviceRest = memoryOf(servicePid);
    std::thread writer([&] { h->write(big); });
    auto got = h->readFrame(std::chrono::seconds(30));
    writer.join();
    auto servicePeak = memoryOf(servicePid);
    // The host frees the turn's memory after it wrote the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto after = memoryOf(*pid);
    if (!idle || !after || !serviceRest || !servicePeak || got != w.answer) {
      state.SkipWithError("no answer or no memory figures");
      break;
    }
    const double frameKiB = static_cast<double>(big.size()) / 1024.0;
    const double turnKiB = static_cast<double>(after->peakKiB) - static_cast<double>(idle->rssKiB);
    state.counters["idle_rss_KiB"] = static_cast<double>(idle->rssKiB);
    state.counters["after16MiB_rss_KiB"] = static_cast<double>(after->rssKiB);
    state.counters["peak_rss_KiB"] = static_cast<double>(after->peakKiB);
    state.counters["host_turn_x"] = turnKiB / frameKiB;
    state.counters["host_returned_x"] =
        turnKiB > 0
            ? (static_cast<double>(after->peakKiB) - static_cast<double>(after->rssKiB)) / turnKiB
            : 0;
    state.counters["service_rest_KiB"] = static_cast<double>(serviceRest->rssKiB);
    state.counters["service_peak_KiB"] = static_cast<double>(servicePeak->peakKiB);
    state.counters["service_x"] =
        (static_cast<double>(servicePeak->peakKiB) - static_cast<double>(serviceRest->rssKiB)) /
        frameKiB;
    h->closeStdin();
    h->wait(std::chrono::seconds(20));
  }
}
BENCHMARK(Memory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

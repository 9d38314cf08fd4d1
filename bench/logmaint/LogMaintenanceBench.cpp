// Log maintenance costs:
//   - compressing one 10 MiB log file into its archive, side by side with
//     `gzip -6` of the same file (the same deflate at the same level): MB/s
//     and compressed/original ratio;
//   - one budget cleanup over a directory of 1,000 log files: the walk alone
//     (everything fits) and the walk with removal of the oldest half.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "logging/KLogger.h"
#include "logging/KLoggerTesting.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "KRANative_chrome";

std::string scratchDir(const std::string& name) {
  const std::string dir = (fs::temp_directory_path() / ("korv-bench-" + name)).string();
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// 10 MiB of records shaped like the host's: time stamp, ids, level and a
// message with a payload of varying numbers and identifiers.
const std::string& logFile() {
  static const std::string path = [] {
    const std::string dir = scratchDir("source");
    const std::string file = dir + "/" + kPrefix + "_2024-05-01-10-20-30.123456.log";
    std::mt19937 rng(42);
    std::ofstream out(file, std::ios::binary);
    size_t written = 0;
    const char* levels[] = {"DBG", "INF", "WAR", "ERR"};
    const char* messages[] = {
        "KLUMONativeService::readMessage:: received message of length %u",
        "KRXPCClient::sendRequest:: target 0x20 action 7000 reply %u in %u ms",
        "{\"command\":\"rum_data\",\"payload\":{\"page\":\"https://example.com/p/%u\","
        "\"load_ms\":%u,\"ttfb_ms\":%u,\"session\":\"%08x-%04x\"}}",
        "KLUMONativeService::throttle:: %u messages in the current minute, limit %u",
    };
    while (written < 10u * 1048576) {
      const unsigned us = rng() % 1000000;
      std::string line = fmt::format("2024-05-01 10:{:02}:{:02}.{:06}(+0200)[4242:4243] {} ",
                                     rng() % 60, rng() % 60, us, levels[rng() % 4]);
      char message[512];
      std::snprintf(message, sizeof message, messages[rng() % 4], rng() % 100000, rng() % 5000,
                    rng() % 900, rng(), rng() % 65536);
      line += message;
      line += '\n';
      out << line;
      written += line.size();
    }
    return file;
  }();
  return path;
}

void BM_CompressLogFile_PocoZip(benchmark::State& state) {
  const std::string source = logFile();
  const std::string archive = scratchDir("zip") + "/out.log.zip";
  KLogger logger;  // not initialised: only its archive writer is used
  for (auto _ : state) {
    if (!KLoggerTesting::createZipArchive(logger, archive, {source}))
      state.SkipWithError("archive failed");
  }
  const double size = static_cast<double>(fs::file_size(source));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["ratio"] = static_cast<double>(fs::file_size(archive)) / size;
}

void BM_CompressLogFile_Gzip6(benchmark::State& state) {
  const std::string source = logFile();
  const std::string out = scratchDir("gzip") + "/out.log.gz";
  const std::string command = "gzip -6 -c '" + source + "' > '" + out + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("gzip failed");
  }
  const double size = static_cast<double>(fs::file_size(source));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["ratio"] = static_cast<double>(fs::file_size(out)) / size;
}

// 1,000 archives of 10 KiB each (about 9.8 MiB), oldest first by name.
void makeLogFiles(const std::string& dir, int from, int to) {
  const std::string body(10 * 1024, 'z');
  const auto now = fs::file_time_type::clock::now();
  for (int i = from; i < to; ++i) {
    const std::string path =
        fmt::format("{}/{}_2024-01-01-00-00-00.{:06}.log.zip", dir, kPrefix, i);
    std::ofstream(path, std::ios::binary) << body;
    fs::last_write_time(path, now - std::chrono::minutes(10000 - i));
  }
}

// range(0): 0 = everything fits the budget (walk and sort only); 1 = a
// 5 MiB budget, so the oldest half is removed.
void BM_WalkAndCleanup1000Files(benchmark::State& state) {
  const std::string dir = scratchDir("cleanup");
  KLogger logger;
  KLoggerTesting::setStartMonitor(logger, false);
  logger.init(kPrefix, dir, "", true);
  const bool trim = state.range(0) == 1;
  logger.setMaxCompositeSize(trim ? 5 : 1000);
  makeLogFiles(dir, 0, 1000);
  for (auto _ : state) {
    KLoggerTesting::logCleanUp(logger);
    state.PauseTiming();
    if (trim) {
      logger.destroy();  // restore the removed files before the next round
      fs::remove_all(dir);
      fs::create_directories(dir);
      logger.init(kPrefix, dir, "", true);
      logger.setMaxCompositeSize(5);
      makeLogFiles(dir, 0, 1000);
    }
    state.ResumeTiming();
  }
  logger.destroy();
  fs::remove_all(dir);
}

// Wall time for both: gzip runs in a child process whose CPU time the
// benchmark would not see.
BENCHMARK(BM_CompressLogFile_PocoZip)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CompressLogFile_Gzip6)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_WalkAndCleanup1000Files)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Cost of one log record written to a file with a flush per line.
//
//   BM_Floor_FwriteFflush   the same bytes via fwrite + fflush: what any
//                           flushed file write costs at least
//   BM_KLogger_File         KLogger, echo and system-log mirror off
//   BM_Spdlog_FileSink      spdlog's synchronous basic_file_sink with
//                           flush_on(trace), a comparable pattern
//   BM_KLogger_HostConfig   KLogger as the host configures it: echo to
//                           standard error (here /dev/null) and the mirror on
//   BM_KLogger_LargeMessage one record of a 1 MiB / 64 MiB upload's
//                           description (and the message as an argument)
//   BM_SharedDirectory_*    the advisory lock of loggers sharing a folder:
//                           the writer's per file, the maintenance's probe
//
// Run: bench_logging --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "logging/KLogger.h"
#include "logging/KLoggerTesting.h"
#include "logging/LogFileLock.h"
#include "platform/foundation/Value.h"

#ifdef KORV_HAVE_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

// One typical relay message: about 60 bytes of text and two arguments.
constexpr const char* kFormat = "KRumApp::run:: message %d forwarded to service, size %s bytes";
constexpr const char* kSize = "1024";

class BenchDir {
 public:
  BenchDir() {
    char tmpl[] = "/tmp/korv-logbench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Standard error pointed at /dev/null while the host-config case echoes.
class StderrToDevNull {
 public:
  StderrToDevNull() {
    saved_ = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~StderrToDevNull() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_Floor_FwriteFflush(benchmark::State& state) {
  BenchDir dir;
  FILE* file = std::fopen((dir.path() + "/floor.log").c_str(), "a");
  std::setvbuf(file, nullptr, _IOFBF, 4096);
  // A record of the same length as KLogger's: prefix plus message.
  char line[512];
  const int prefix = std::snprintf(line, sizeof(line), "%s[%d:%d] INF ",
                                   "2024-05-01 10:20:30.123456(+0200)", 123456, 123457);
  int n = 0;
  for (auto _ : state) {
    const int len =
        prefix + std::snprintf(line + prefix, sizeof(line) - prefix, kFormat, ++n, kSize);
    line[len] = '\n';
    std::fwrite(line, 1, static_cast<size_t>(len) + 1, file);
    std::fflush(file);
  }
  std::fclose(file);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_FwriteFflush);

void BM_KLogger_File(benchmark::State& state) {
  BenchDir dir;
  auto logger = std::make_unique<KLogger>();
  KLoggerTesting::setStartMonitor(*logger, false);
  logger->init("KRANative_chrome", dir.path(), "", true);
  int n = 0;
  for (auto _ : state) logger->logMessage(kLogLevelInfo, kFormat, ++n, kSize);
  logger.reset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KLogger_File);

#ifdef KORV_HAVE_SPDLOG
void BM_Spdlog_FileSink(benchmark::State& state) {
  BenchDir dir;
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir.path() + "/spdlog.log");
  auto logger = std::make_shared<spdlog::logger>("bench", sink);
  // Same content as a KLogger record: date, time with microseconds, zone,
  // pid:tid, level, message.
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%f(%z)[%P:%t] %l %v");
  logger->flush_on(spdlog::level::trace);
  int n = 0;
  for (auto _ : state) {
    logger->info("KRumApp::run:: message {} forwarded to service, size {} bytes", ++n, kSize);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog_FileSink);
#endif

void BM_KLogger_HostConfig(benchmark::State& state) {
  BenchDir dir;
  StderrToDevNull quiet;
  auto logger = std::make_unique<KLogger>();
  KLoggerTesting::setStartMonitor(*logger, false);
  logger->init("KRANative_chrome", dir.path(), "", true);
  logger->setConsoleEcho(true);
  logger->mirrorToSystemLog = true;
  int n = 0;
  for (auto _ : state) logger->logMessage(kLogLevelInfo, kFormat, ++n, kSize);
  logger.reset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KLogger_HostConfig);

// One record whose message is an upload's description: 1 MiB against
// 64 MiB of text, the same in their first 4096 bytes. Only what a record can
// hold is built, so both cost the same.
void BM_KLogger_LargeMessage(benchmark::State& state) {
  BenchDir dir;
  auto logger = std::make_unique<KLogger>();
  KLoggerTesting::setStartMonitor(*logger, false);
  logger->init("KRANative_chrome", dir.path(), "", true);
  const std::string message(static_cast<size_t>(state.range(0)), 'u');
  const fnd::Dictionary info{{"KRXPCRequestParamsKey", fnd::Value("{\"text\":\"" + message)}};
  CMessageContext context;
  context.severity = KRUtils::Logging::kDebug;
  for (auto _ : state) {
    // The request's description cut at the record's size, then the record.
    logger->logMessagePF(context, "sendXPCRequest: - executeRequest -> %s",
                         fnd::describe(info, KLogger::kMaxRecordLength));
  }
  logger.reset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KLogger_LargeMessage)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

// The same message handed whole to logMessagePF: the string argument is cut
// at the record's size before it is formatted.
void BM_KLogger_LargeMessageArgument(benchmark::State& state) {
  BenchDir dir;
  auto logger = std::make_unique<KLogger>();
  KLoggerTesting::setStartMonitor(*logger, false);
  logger->init("KRANative_chrome", dir.path(), "", true);
  const std::string message(static_cast<size_t>(state.range(0)), 'u');
  CMessageContext context;
  context.severity = KRUtils::Logging::kDebug;
  for (auto _ : state) logger->logMessagePF(context, "message: %s", message);
  logger.reset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KLogger_LargeMessageArgument)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMicrosecond);

// What sharing a folder costs. The writer takes its lock once per file (at
// creation and rotation), never per record: a 10 MiB file of ~100-byte
// records spreads this over about 100,000 records.
void BM_SharedDirectory_WriterLockPerFile(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.path() + "/KRANative_chrome_2024-05-01-10-20-30.123456.log";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    int error = 0;
    benchmark::DoNotOptimize(korv::logging::lockForWriting(fd, path, &error));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedDirectory_WriterLockPerFile);

// The maintenance's probe of one file (open, try the lock, check the name,
// close): once per file it archives or removes, and per plain log counted.
void BM_SharedDirectory_MaintenanceProbePerFile(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.path() + "/KRANative_chrome_2024-05-01-10-20-30.123456.log";
  std::fclose(std::fopen(path.c_str(), "w"));
  for (auto _ : state) {
    const korv::logging::FileHold hold(path);
    benchmark::DoNotOptimize(hold.state());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedDirectory_MaintenanceProbePerFile);

}  // namespace

BENCHMARK_MAIN();

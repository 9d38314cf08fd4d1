// Two hosts of one browser family share a log folder and a name prefix
// (two profiles, or Chrome and Chrome Beta). Each is a child process that
// sets the logger up as the host's entry does (prefix, folder, the 15 MB
// budget and with it a cleanup at start-up), then writes numbered records
// past a rotation. Every record of both must be found afterwards, exactly
// once and whole, in the plain logs or the archives.
//
// The children's clocks run 100 times faster, so the monitor's 10-second
// wake-up comes every 100 ms; each child waits for its own monitor between
// batches, so the two processes' passes meet the other's open file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "LogMaintenanceTestSupport.h"
#include "logging/KLogger.h"
#include "logging/KLoggerTesting.h"
#include "platform/clock/Clock.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace korv::test;

namespace {

// Records per process: 2800 of about 4 KiB, a little over 11 MiB, so each
// process rotates once.
constexpr int kRecords = 2800;
constexpr int kBatch = 400;
constexpr size_t kFiller = 4000;

// One host's logging life; returns its exit status.
int runHost(const std::string& dir, char name) {
  static korv::test::ScaledClock fast(100);
  korv::Clock::set(&fast);
  KLogger& logger = KLogger::getInstance();
  logger.init(kPrefix, dir, "", true);
  logger.setMaxCompositeSize(15);
  const std::string first = logger.currentLogFileName();
  for (int i = 0; i < kRecords; ++i) {
    // Two lines per record: a record is whole only when both sit together.
    logger.logMessage(kLogLevelInfo, "%s",
                      multiLineMessage(fmt::format("{}{:05}", name, i), 2, kFiller).c_str());
    if (i % kBatch == kBatch - 1) {
      const uint64_t passes = KLoggerTesting::monitorPasses(logger);
      if (!waitUntil([&] { return KLoggerTesting::monitorPasses(logger) > passes; },
                     std::chrono::seconds(60)))
        return 11;
    }
  }
  if (!waitUntil([&] { return KLoggerTesting::initialLogFileName(logger) == first + ".zip"; },
                 std::chrono::seconds(60)))
    return 12;
  logger.destroy();
  return 0;
}

TEST(LogSharedDirectory, TwoHostsWithOnePrefixLoseNoRecord) {
  TempDir home;
  const std::string dir = home.path() + "/com.korvane.korvane";
  fs::create_directories(dir);
  if (runningAsRoot()) home.giveToTestUser();
  ::chown(dir.c_str(), testUid(), testGid());

  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (char name : {'A', 'B'}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (runningAsRoot() && (::setgid(testGid()) != 0 || ::setuid(testUid()) != 0)) ::_exit(10);
      ::_exit(runHost(dir, name));
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // Everything both wrote, from plain logs and archives alike.
  const auto seen = wholeRecords(allRecordText(dir), 6, 2, kFiller);
  size_t missing = 0, repeated = 0;
  for (char name : {'A', 'B'}) {
    for (int i = 0; i < kRecords; ++i) {
      const auto it = seen.find(fmt::format("{}{:05}", name, i));
      if (it == seen.end()) {
        ++missing;
      } else if (it->second != 1) {
        ++repeated;
      }
    }
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(repeated, 0u);
}

// Another logger's open file, as a descriptor holding the lock the way a
// running logger does: the compression, the budget cleanup and the
// clear-logs request leave it alone, and take the closed files as before.
TEST(LogSharedDirectory, MaintenanceLeavesAFileARunningLoggerHoldsAlone) {
  TempDir dir;
  const std::string p = kPrefix;
  const std::string open = p + "_2020-01-01-00-00-00.000001.log";
  const std::string closed = p + "_2020-01-01-00-00-00.000002.log";
  const std::string old = p + "_2019-01-01-00-00-00.000001.log.zip";
  writeFile(dir.path() + "/" + open, std::string(3 * 1048576, 'o'));
  writeFile(dir.path() + "/" + closed, "closed\n");
  writeFile(dir.path() + "/" + old, std::string(20 * 1048576, 'z'));
  const int held = ::open((dir.path() + "/" + open).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  KLogger logger;
  KLoggerTesting::setStartMonitor(logger, false);
  logger.init(p, dir.path(), "", true);
  logger.setMaxCompositeSize(5);
  KLoggerTesting::compressOldFilesIfAny(logger);
  KLoggerTesting::logCleanUp(logger);
  EXPECT_EQ(filesIn(dir.path()),
            (std::set<std::string>{open, closed + ".zip", logger.currentLogFileName()}));
  logger.forceCleanUp();
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{open, logger.currentLogFileName()}));
  const std::string log = readFile(dir.path() + "/" + logger.currentLogFileName());
  for (const char* step : {"[createZipAndReplace]", "[forceCleanUp]"}) {
    EXPECT_NE(log.find(std::string(step) + " Left " + dir.path() + "/" + open +
                       " alone: open in a running logger"),
              std::string::npos)
        << step << "\n"
        << log;
  }
  // Not counted against the budget either: the old archive alone was over it.
  const size_t at = log.find("Current compositeSize: ");
  ASSERT_NE(at, std::string::npos) << log;
  const uint64_t composite = std::stoull(log.substr(at + 23));
  EXPECT_GE(composite, 20u * 1048576);
  EXPECT_LT(composite, 21u * 1048576) << "the held file was counted";

  ::close(held);  // the other logger ends: its file is an old one now
  logger.forceCleanUp();
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{logger.currentLogFileName()}));
}

// Two loggers that start within the same microsecond open the same name:
// the second finds the file held and, after a bounded wait, writes to it
// without the lock, as loggers did before they locked their files.
TEST(LogSharedDirectory, TwoLoggersOpeningOneNameDoNotWaitForEachOther) {
  TempDir dir;
  korv::test::ManualClock clock(Poco::Timestamp(1714558830123456));
  KLogger first;
  KLogger second;
  for (KLogger* logger : {&first, &second}) {
    KLoggerTesting::setClock(*logger, &clock);
    KLoggerTesting::setStartMonitor(*logger, false);
  }
  first.init(kPrefix, dir.path(), "", true);
  testing::internal::CaptureStderr();
  second.init(kPrefix, dir.path(), "", true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[createLogFile] failed: flock "), std::string::npos) << err;
  ASSERT_EQ(first.currentLogFileName(), second.currentLogFileName());
  second.logMessage(kLogLevelInfo, "%s", "from the second");
  first.logMessage(kLogLevelInfo, "%s", "from the first");
  const std::string text = readFile(dir.path() + "/" + first.currentLogFileName());
  EXPECT_NE(text.find("INF from the second\n"), std::string::npos);
  EXPECT_NE(text.find("INF from the first\n"), std::string::npos);
}

}  // namespace

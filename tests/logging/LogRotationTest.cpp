// Rotation and budget cleanup driven through the monitor thread on a
// ManualClock: each wake-up is one advance of 10 s, never a real sleep.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "LogMaintenanceTestSupport.h"
#include "logging/KLogger.h"
#include "logging/KLoggerTesting.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace korv::test;
using korv::test::ManualClock;

namespace {

constexpr uint64_t kMiB = 1048576;

class LogRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KLoggerTesting::setClock(logger, &clock_);
    logger.init(kPrefix, dir.path(), "", true);
    ASSERT_TRUE(KLoggerTesting::isInitialised(logger));
  }
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
  void wake() { wakeMonitor(logger, clock_); }
  // Fills the current file past the threshold and lets the monitor rotate.
  std::string rotate() {
    const std::string old = logger.currentLogFileName();
    fillTo(logger, KLogger::kRotateAboveBytes + 1);
    wake();
    EXPECT_NE(logger.currentLogFileName(), old);
    return old;
  }
  // A file of `size` bytes (sparse) modified `ageHours` hours ago.
  void oldFile(const std::string& relative, uint64_t size, int ageHours) {
    writeFile(path(relative), "");
    fs::resize_file(path(relative), size);
    fs::last_write_time(path(relative),
                        fs::file_time_type::clock::now() - std::chrono::hours(ageHours));
  }
  std::string log() const { return allLogText(dir.path()); }

  TempDir dir;
  ManualClock clock_;  // outlives the logger and its monitor thread
  KLogger logger;
};

TEST_F(LogRotationTest, RotatesOnlyAboveTenMebibytes) {
  for (uint64_t size : {KLogger::kRotateAboveBytes, KLogger::kRotateAboveBytes + 1}) {
    SCOPED_TRACE(size);
    TempDir other;
    ManualClock otherClock;
    KLogger fresh;
    KLoggerTesting::setClock(fresh, &otherClock);
    fresh.init(kPrefix, other.path(), "", true);
    const std::string first = fresh.currentLogFileName();
    fillTo(fresh, size);
    wakeMonitor(fresh, otherClock);
    const bool rotated = size > KLogger::kRotateAboveBytes;
    EXPECT_EQ(fresh.currentLogFileName() != first, rotated);
    EXPECT_EQ(KLoggerTesting::previousLogFiles(fresh).size(), rotated ? 1u : 0u);
    if (rotated) {
      // The old file was compressed; the recorded names follow the archive.
      EXPECT_EQ(KLoggerTesting::initialLogFileName(fresh), first + ".zip");
      EXPECT_EQ(KLoggerTesting::previousLogFiles(fresh).front(), first + ".zip");
      EXPECT_EQ(filesIn(other.path()),
                (std::set<std::string>{first + ".zip", fresh.currentLogFileName()}));
      const std::string text = readFile(other.path() + "/" + fresh.currentLogFileName());
      EXPECT_NE(text.find("INF [LogMon] Previous log " + first), std::string::npos) << text;
    }
  }
}

TEST_F(LogRotationTest, SixRotationsKeepTheLastFiveNamesOldestFirst) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) names.push_back(rotate());
  const std::list<std::string> expected{names[1] + ".zip", names[2] + ".zip", names[3] + ".zip",
                                        names[4] + ".zip", names[5] + ".zip"};
  EXPECT_EQ(KLoggerTesting::previousLogFiles(logger), expected);
  EXPECT_EQ(KLoggerTesting::initialLogFileName(logger), names[0] + ".zip");
  // Six small archives and the current file fit the default budget.
  std::set<std::string> files{logger.currentLogFileName()};
  for (const auto& n : names) files.insert(n + ".zip");
  EXPECT_EQ(filesIn(dir.path()), files);
  const std::string text = log();
  // The current file starts where the last old one ended.
  EXPECT_NE(text.find("INF [LogMon] Previous log " + names[5]), std::string::npos);
}

TEST_F(LogRotationTest, CleanupRemovesOldestFirstUntilWithinBudget) {
  const std::string p = kPrefix;
  fs::create_directory(path("log-old"));
  fs::create_directory(path("archive"));
  // Oldest first: log-old/L, A, B, Gov, C. Sum 8.5 MiB against a 5 MiB budget.
  oldFile("log-old/" + p + "_2019-01-01-00-00-00.000001.log.zip", 1 * kMiB, 50);
  oldFile(p + "_2020-01-01-00-00-00.000001.log.zip", 2 * kMiB, 40);  // A
  oldFile(p + "_2020-01-02-00-00-00.000001.log.zip", 2 * kMiB, 30);  // B
  oldFile(p + "_Gov_2020-01-03-00-00-00.000001.log.zip", 1 * kMiB, 20);
  oldFile(p + "_2020-01-04-00-00-00.000001.log.zip", kMiB * 5 / 2, 10);  // C
  // Never counted nor removed, however old and large.
  oldFile("archive/" + p + "_2018-01-01-00-00-00.000001.log.zip", 20 * kMiB, 60);
  oldFile(p + "_notes.log", 20 * kMiB, 60);
  oldFile("KRANative_edge_2018-01-01-00-00-00.000001.log.zip", 20 * kMiB, 60);
  const std::string current = logger.currentLogFileName();

  logger.setMaxCompositeSize(5);
  EXPECT_EQ(KLoggerTesting::maxCompositeSize(logger), 5 * kMiB);
  EXPECT_TRUE(KLoggerTesting::cleanupRequested(logger));
  wake();  // the request is honoured at the next wake-up, small file or not
  EXPECT_FALSE(KLoggerTesting::cleanupRequested(logger));

  EXPECT_FALSE(fs::exists(path("log-old/" + p + "_2019-01-01-00-00-00.000001.log.zip")));
  EXPECT_FALSE(fs::exists(path(p + "_2020-01-01-00-00-00.000001.log.zip")));
  EXPECT_FALSE(fs::exists(path(p + "_2020-01-02-00-00-00.000001.log.zip")));
  EXPECT_TRUE(fs::exists(path(p + "_Gov_2020-01-03-00-00-00.000001.log.zip")));
  EXPECT_TRUE(fs::exists(path(p + "_2020-01-04-00-00-00.000001.log.zip")));
  EXPECT_TRUE(fs::exists(path("archive/" + p + "_2018-01-01-00-00-00.000001.log.zip")));
  EXPECT_TRUE(fs::exists(path(p + "_notes.log")));
  EXPECT_TRUE(fs::exists(path("KRANative_edge_2018-01-01-00-00-00.000001.log.zip")));
  EXPECT_TRUE(fs::exists(path(current)));

  const std::string text = log();
  const auto at = [&](const std::string& s) { return text.find(s); };
  EXPECT_NE(at("INF [LogMon] Logger monitor woke up, clean up triggered. Size "),
            std::string::npos);
  EXPECT_NE(at("DBG [LogMon] [logCleanUp] maxCompositeSize: 5242880, Current compositeSize: "
               "8912896, skippedFiles: " +
               current),
            std::string::npos)
      << text;
  // Removed in age order, the total after each removal.
  const auto first = at("Removed " + path("log-old/" + p + "_2019-01-01-00-00-00.000001.log.zip") +
                        ", Current total log file size: 7864320");
  const auto second = at("Removed " + path(p + "_2020-01-01-00-00-00.000001.log.zip") +
                         ", Current total log file size: 5767168");
  const auto third = at("Removed " + path(p + "_2020-01-02-00-00-00.000001.log.zip") +
                        ", Current total log file size: 3670016");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(at("Could not remove sufficient files"), std::string::npos);
}

TEST_F(LogRotationTest, BudgetOutOfRangeIsRefused) {
  for (uint64_t mb : {4ull, 1001ull}) {
    logger.setMaxCompositeSize(mb);
    EXPECT_EQ(KLoggerTesting::maxCompositeSize(logger), KLogger::kDefaultMaxCompositeSize);
    EXPECT_NE(log().find("DBG Log size provided is outside the given limit. Size " +
                         std::to_string(mb) + "MB"),
              std::string::npos);
  }
  EXPECT_FALSE(KLoggerTesting::cleanupRequested(logger));
  logger.setMaxCompositeSize(1000);
  EXPECT_EQ(KLoggerTesting::maxCompositeSize(logger), 1000 * kMiB);
}

TEST_F(LogRotationTest, WhenTheBudgetCannotBeMetTheFirstFileStays) {
  // The first file of this run is counted once rotated away, never removed.
  const std::string first = rotate();
  const std::string second = rotate();
  fs::resize_file(path(first + ".zip"), 6 * kMiB);
  logger.setMaxCompositeSize(5);
  wake();
  EXPECT_TRUE(fs::exists(path(first + ".zip")));
  EXPECT_FALSE(fs::exists(path(second + ".zip")));
  EXPECT_NE(log().find("WAR [LogMon] Could not remove sufficient files to bring total size under "
                       "desired threashold for this module; remaining log file data sise: 6291456"),
            std::string::npos)
      << log();
}

TEST_F(LogRotationTest, ForceCleanUpKeepsTheProtectedFiles) {
  const std::string first = rotate();
  const std::string previous = rotate();
  const std::string p = kPrefix;
  const std::vector<std::string> removed = {p + "_2020-01-01-00-00-00.000001.log",
                                            p + "_2020-01-02-00-00-00.000001.log.zip",
                                            p + "_Gov_2020-01-03-00-00-00.000001.log",
                                            p + ".dmp",
                                            p + "_x.snapshot",
                                            p + "_y.dmp.zip"};
  const std::vector<std::string> kept = {"other.log", p + "_notes.log",
                                         "KRANative_edge_2020-01-01-00-00-00.000001.log",
                                         p + "_2020-01-01.txt"};
  for (const auto& n : removed) writeFile(path(n), "x");
  for (const auto& n : kept) writeFile(path(n), "x");
  logger.setMaxCompositeSize(1000);  // the budget plays no part

  logger.forceCleanUp();

  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({first + ".zip", previous + ".zip", logger.currentLogFileName()});
  EXPECT_EQ(filesIn(dir.path()), expected);
  const std::string text = log();
  EXPECT_NE(text.find("DBG [forceCleanUp] Starting log file removal, skipping files: "),
            std::string::npos);
  for (const auto& n : removed) {
    EXPECT_NE(text.find("DBG [forceCleanUp] Successfully deleted " + path(n)), std::string::npos)
        << n;
  }
}

TEST_F(LogRotationTest, ForceCleanUpAndTheMonitorMeetSafely) {
  // Many old files, a monitor pass (compress and clean up) and a forced
  // cleanup on this thread at the same time: whichever comes second finds
  // files gone and says so; nothing crashes and nothing is left over.
  const std::string p = kPrefix;
  for (int i = 0; i < 300; ++i) {
    writeFile(path(fmt::format("{}_2020-01-01-00-00-{:02}.{:06}.log", p, i % 60, i)),
              std::string(2000, 'a' + i % 26));
  }
  logger.setMaxCompositeSize(5);
  ASSERT_TRUE(clock_.waitForWaiters(1));
  const uint64_t before = KLoggerTesting::monitorPasses(logger);
  clock_.advance(std::chrono::milliseconds(KLogger::kMonitorWakeMs));
  logger.forceCleanUp();
  while (KLoggerTesting::monitorPasses(logger) == before)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  logger.forceCleanUp();  // archives made after the first forced pass
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{logger.currentLogFileName()}));
}

TEST_F(LogRotationTest, ForceCleanUpRacingARotationNeverTakesTheNewFile) {
  // A clear-logs request walks a folder of thousands of files while the
  // monitor rotates: the file the rotation opens is the logger's from its
  // first byte on and must survive the walk, whichever comes first.
  const std::string p = kPrefix;
  constexpr int kRounds = 5;
  constexpr int kOldFiles = 3000;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kOldFiles; ++i) {
      writeFile(path(fmt::format("{}_2020-01-01-00-{:02}-{:02}.{:06}.log.zip", p, i / 3600,
                                 i / 60 % 60, i)),
                "x");
    }
    fillTo(logger, KLogger::kRotateAboveBytes + 1);
    const std::string before = logger.currentLogFileName();
    ASSERT_TRUE(clock_.waitForWaiters(1));
    const uint64_t passes = KLoggerTesting::monitorPasses(logger);

    std::thread clearLogs([&] { logger.forceCleanUp(); });
    // Once the walk is under way, the monitor wakes up and rotates.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t left = kOldFiles;
    while (left > kOldFiles * 9 / 10 && std::chrono::steady_clock::now() < deadline) {
      left = filesIn(dir.path()).size();
    }
    clock_.advance(std::chrono::milliseconds(KLogger::kMonitorWakeMs));
    clearLogs.join();
    while (KLoggerTesting::monitorPasses(logger) == passes) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    const std::string current = logger.currentLogFileName();
    ASSERT_NE(current, before) << "no rotation";
    ASSERT_TRUE(fs::exists(path(current))) << "the new log was deleted under the logger";
    logger.logMessage(kLogLevelInfo, "after round %d", round);
    EXPECT_NE(readFile(path(current)).find("INF after round " + std::to_string(round)),
              std::string::npos);
    logger.forceCleanUp();  // what the race left over, before the next round
  }
}

TEST_F(LogRotationTest, ConcurrentWritersDuringRotationsLoseAndSplitNoRecord) {
  // Four threads write three-line records while the monitor rotates and
  // compresses several times. Every record is found exactly once, its three
  // lines together, in the plain logs or the archives: a record is written
  // whole into one file, never interleaved with another thread's lines and
  // never into a file that is being swapped out.
  constexpr int kThreads = 4;
  constexpr int kRecordsPerThread = 3000;
  constexpr int kLines = 3;
  constexpr size_t kFill = 1900;  // about 3.9 KiB a record: 46 MiB, four rotations
  constexpr int kBatch = 750;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      uint64_t passes = KLoggerTesting::monitorPasses(logger);
      for (int i = 0; i < kRecordsPerThread; ++i) {
        const std::string id = fmt::format("{}{:05}", static_cast<char>('A' + t), i);
        logger.logMessage(kLogLevelInfo, "%s", multiLineMessage(id, kLines, kFill).c_str());
        // A batch of 12 MiB from all four, then the next wake-up: a
        // rotation with writers on both sides of it, every time.
        if (i % kBatch == kBatch - 1) {
          while (KLoggerTesting::monitorPasses(logger) == passes) std::this_thread::yield();
          passes = KLoggerTesting::monitorPasses(logger);
        }
      }
      running.fetch_sub(1);
    });
  }
  int wakeUps = 0;
  while (running.load() > 0) {
    wake();
    ++wakeUps;
  }
  for (auto& w : writers) w.join();
  wake();  // rotates what is left above the threshold and compresses
  wake();

  // Between two monitor passes at most one batch of each writer lands
  // (11.7 MiB), so a pass may find the file just under the threshold and
  // the next at 21.7 MiB: on a loaded machine the 46 MiB may take only two
  // rotations, which still put writers on both sides of each.
  EXPECT_GE(KLoggerTesting::previousLogFiles(logger).size(), 2u)
      << "too few rotations to test anything";
  const auto seen = wholeRecords(allRecordText(dir.path()), 6, kLines, kFill);
  size_t missing = 0, repeated = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRecordsPerThread; ++i) {
      const auto it = seen.find(fmt::format("{}{:05}", static_cast<char>('A' + t), i));
      if (it == seen.end()) {
        ++missing;
      } else if (it->second != 1) {
        ++repeated;
      }
    }
  }
  EXPECT_EQ(missing, 0u) << "after " << wakeUps << " wake-ups";
  EXPECT_EQ(repeated, 0u);
}

}  // namespace

// The log maintenance when the disk fills up or the log directory turns
// read-only: logging goes on (to the old file, or to standard error), the
// rotation keeps the old file, and the monitor tries once per wake-up,
// never in a loop.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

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

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A small tmpfs, unmounted when the object goes away.
class Tmpfs {
 public:
  Tmpfs(const std::string& where, const std::string& options) : where_(where) {
    fs::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

TEST(LogMaintenanceFailureTest, AFullDiskFallsBackToStandardErrorAndKeepsTheOldFile) {
  if (!runningAsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir base;
  const std::string dir = base.path() + "/full";
  // 11 MiB of space and room for the log file only: once full, neither a
  // record nor a new file fits.
  Tmpfs tmpfs(dir, "size=11m,nr_inodes=2,mode=0755");
  if (!tmpfs.mounted()) GTEST_SKIP() << "tmpfs could not be mounted here";
  KLoggerTesting::resetWriteFailureCount();

  ManualClock clock;
  KLogger logger;
  KLoggerTesting::setClock(logger, &clock);
  logger.init(kPrefix, dir, "", true);
  const std::string name = logger.currentLogFileName();
  ASSERT_FALSE(name.empty());

  testing::internal::CaptureStderr();
  const std::string chunk(3000, 'f');
  for (int i = 0; i < 5000 && KLoggerTesting::writeFailureCount() == 0; ++i) {
    logger.logMessage(kLogLevelInfo, "%s", chunk.c_str());
  }
  logger.logMessage(kLogLevelInfo, "%s", "written while full");
  wakeMonitor(logger, clock);
  wakeMonitor(logger, clock);
  ASSERT_TRUE(clock.waitForWaiters(1));  // waiting again, not spinning
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_GT(KLoggerTesting::writeFailureCount(), 0);
  EXPECT_GT(KLoggerTesting::getLogSize(logger), KLogger::kRotateAboveBytes);
  EXPECT_NE(err.find("INF written while full\n"), std::string::npos);  // the fallback copy
  EXPECT_EQ(logger.currentLogFileName(), name);                        // old file kept
  EXPECT_TRUE(KLoggerTesting::previousLogFiles(logger).empty());
  // One attempt per wake-up.
  EXPECT_EQ(occurrences(err, "ERR [LogMon] Failed to rotate log " + name + "\n"), 2u) << err;
  EXPECT_EQ(occurrences(err, "[createLogFile] failed: open "), 2u);
  EXPECT_EQ(filesIn(dir), std::set<std::string>{name});

  logger.destroy();
  KLoggerTesting::resetWriteFailureCount();
}

TEST(LogMaintenanceFailureTest, AReadOnlyLogDirectoryKeepsTheOldFileUntilItIsWritableAgain) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to take the directory from the test user";
  // Root's directory, open to everyone for now. The logger cannot give it
  // its own mode back (it is not the owner), so taking the write bit away
  // really stops it from creating files.
  TempDir base;
  const std::string dir = base.path() + "/logs";
  fs::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);

  ManualClock clock;
  KLogger logger;
  KLoggerTesting::setClock(logger, &clock);
  testing::internal::CaptureStderr();  // the owner and mode changes fail, as they should
  {
    AsTestUser user;  // the monitor thread started here runs unprivileged too
    ASSERT_TRUE(user.active());
    logger.init(kPrefix, dir, "", true);
  }
  testing::internal::GetCapturedStderr();
  const std::string name = logger.currentLogFileName();
  fillTo(logger, KLogger::kRotateAboveBytes + 1);

  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  wakeMonitor(logger, clock);
  wakeMonitor(logger, clock);
  const std::string err = testing::internal::GetCapturedStderr();
  logger.logMessage(kLogLevelInfo, "%s", "still logging");

  EXPECT_EQ(logger.currentLogFileName(), name);
  EXPECT_EQ(occurrences(err, "[createLogFile] failed: open Permission denied"), 2u) << err;
  const std::string text = readFile(dir + "/" + name);
  EXPECT_EQ(occurrences(text, "ERR [LogMon] Failed to rotate log " + name + "\n"), 2u);
  EXPECT_NE(text.find("INF still logging\n"), std::string::npos);

  // Writable again: the next wake-up rotates and compresses the old file.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  testing::internal::CaptureStderr();
  wakeMonitor(logger, clock);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(logger.currentLogFileName(), name);
  EXPECT_EQ(filesIn(dir), (std::set<std::string>{name + ".zip", logger.currentLogFileName()}));
}

TEST(LogMaintenanceFailureTest, AnArchiveThatDoesNotFitNeverCostsTheSource) {
  if (!runningAsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir base;
  const std::string dir = base.path() + "/small";
  Tmpfs tmpfs(dir, "size=1m,mode=0755");
  if (!tmpfs.mounted()) GTEST_SKIP() << "tmpfs could not be mounted here";

  // Incompressible content filling most of the space: its archive cannot fit.
  std::string content(700 * 1024, '\0');
  uint32_t x = 12345;
  for (auto& c : content) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::string name = std::string(kPrefix) + "_2024-01-01-00-00-00.000001.log";
  writeFile(dir + "/" + name, content);

  KLogger logger;
  KLoggerTesting::setStartMonitor(logger, false);
  logger.init(kPrefix, dir, "", true);
  KLoggerTesting::compressOldFilesIfAny(logger);

  EXPECT_TRUE(readFile(dir + "/" + name) == content);
  EXPECT_FALSE(fs::exists(dir + "/" + name + ".zip"));  // no damaged archive left behind
  const std::string text = readFile(dir + "/" + logger.currentLogFileName());
  EXPECT_NE(text.find("[createZipAndReplace] Failed to zip " + dir + "/" + name + " file."),
            std::string::npos)
      << text;
}

TEST(LogMaintenanceFailureTest, AFullDiskLeavesAtMostOneEmptyFileAndKeepsTheEcho) {
  if (!runningAsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir base;
  const std::string dir = base.path() + "/full";
  Tmpfs tmpfs(dir, "size=1m,mode=0755");
  if (!tmpfs.mounted()) GTEST_SKIP() << "tmpfs could not be mounted here";
  KLoggerTesting::resetWriteFailureCount();

  ManualClock clock;
  KLogger logger;
  KLoggerTesting::setClock(logger, &clock);
  KLoggerTesting::setStartMonitor(logger, false);
  logger.init(kPrefix, dir, "", true);
  logger.setConsoleEcho(true);  // as the host runs
  logger.logMessage(kLogLevelInfo, "%s", "before the disk filled");
  // Another program takes every block that is left.
  {
    FILE* filler = std::fopen((dir + "/filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'z');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }

  testing::internal::CaptureStderr();
  // 20,000 records: the logger re-initialises after every 101 short writes.
  for (int i = 0; i < 20000; ++i) {
    clock.advance(std::chrono::microseconds(1));  // each new file gets a name of its own
    logger.logMessage(kLogLevelInfo, "record %d", i);
  }
  fs::remove(dir + "/filler");
  logger.logMessage(kLogLevelInfo, "%s", "after space came back");
  const std::string err = testing::internal::GetCapturedStderr();

  size_t logs = 0, empty = 0;
  for (const auto& name : filesIn(dir)) {
    ++logs;
    if (fs::file_size(dir + "/" + name) == 0) ++empty;
  }
  EXPECT_LE(empty, 1u);
  EXPECT_LE(logs, 2u) << "the first file and the current one";
  EXPECT_GE(occurrences(err, "Logger went corrupt , reinitializing the logger now !!\n"), 190u);
  // The echo the host asked for outlives the re-initialisations: a record
  // that reached the file is still copied to standard error.
  EXPECT_NE(err.find(" INF after space came back\n"), std::string::npos);
  EXPECT_NE(readFile(dir + "/" + logger.currentLogFileName()).find(" INF after space came back\n"),
            std::string::npos);
  logger.destroy();
  KLoggerTesting::resetWriteFailureCount();
}

}  // namespace

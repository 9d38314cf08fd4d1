// Compression of closed log files into one-entry ZIP archives, checked with
// the system's unzip.
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "LogMaintenanceTestSupport.h"
#include "logging/KLogger.h"
#include "logging/KLoggerTesting.h"
#include "support/TestSupport.h"
#include "utils/LoggingHooks.h"

namespace fs = std::filesystem;
using namespace korv::test;

namespace {

// Log text with some binary bytes in it, a few MiB, not too regular.
std::string sampleContent(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    text += "2024-05-01 10:20:30.123456(+0000)[4242:4243] DBG message " + std::to_string(rng()) +
            " \x01\xff\n";
  }
  text.resize(size);
  return text;
}

class LogCompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);  // zipinfo prints the archive's stamp in local time
    ::tzset();
    KLoggerTesting::setStartMonitor(logger, false);
    logger.init(kPrefix, dir.path(), "", true);
    ASSERT_TRUE(KLoggerTesting::isInitialised(logger));
  }
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }

  TempDir dir;
  KLogger logger;
};

TEST_F(LogCompressionTest, ClosedFilesOfThisLoggerBecomeOneEntryArchives) {
  const std::string a = std::string(kPrefix) + "_2024-01-01-00-00-00.000001.log";
  const std::string b = std::string(kPrefix) + "_2024-01-02-00-00-00.000001.log";
  const std::string gov = std::string(kPrefix) + "_Gov_2024-01-03-00-00-00.000001.log";
  const std::string untouched[] = {
      std::string(kPrefix) + "_notes.log",              // no digit after the name prefix
      "KRANative_edge_2024-01-01-00-00-00.000001.log",  // another logger
      std::string(kPrefix) + "_2024-01-04.txt",         // not a .log
  };
  const std::string contentA = sampleContent(3 << 20, 1);
  writeFile(path(a), contentA);
  writeFile(path(b), "");  // an empty file still makes a valid archive
  writeFile(path(gov), "gov\n");
  for (const auto& name : untouched) writeFile(path(name), "keep\n");
  // 2021-03-04 05:06:08 UTC (even seconds: ZIP stamps have 2 s steps).
  const struct utimbuf stamp = {1614834368, 1614834368};
  ASSERT_EQ(::utime(path(a).c_str(), &stamp), 0);
  const std::string current = logger.currentLogFileName();

  KLoggerTesting::compressOldFilesIfAny(logger);

  std::set<std::string> expected{current, a + ".zip", b + ".zip", gov + ".zip"};
  for (const auto& name : untouched) expected.insert(name);
  EXPECT_EQ(filesIn(dir.path()), expected);

  const std::string listing = runCommand("unzip -Z1 '" + path(a + ".zip") + "'");
  EXPECT_EQ(listing, a + "\n");  // one entry, bare name
  EXPECT_TRUE(runCommand("unzip -p '" + path(a + ".zip") + "'") == contentA);
  EXPECT_EQ(runCommand("unzip -p '" + path(b + ".zip") + "'"), "");
  EXPECT_EQ(runCommand("unzip -p '" + path(gov + ".zip") + "'"), "gov\n");
  const std::string details = runCommand("zipinfo -T '" + path(a + ".zip") + "'");
  EXPECT_NE(details.find("defN"), std::string::npos) << details;  // deflate
  EXPECT_NE(details.find("20210304.050608"), std::string::npos) << details;
  EXPECT_EQ(runCommand("unzip -tq '" + path(a + ".zip") + "' >/dev/null 2>&1; echo $?"), "0\n");

  const std::string log = readFile(path(current));
  EXPECT_NE(log.find("[createZipAndReplace] Successfully compressed " + path(a) + " to " +
                     path(a + ".zip")),
            std::string::npos);
  // No rotation yet: the recorded names keep their .log.
  EXPECT_EQ(KLoggerTesting::initialLogFileName(logger), current);
}

TEST_F(LogCompressionTest, ASourceThatCannotBeDeletedStaysAndIsRebuiltNextPass) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to act as the test user and the owner";
  // Sticky world-writable directory: the test user may create the archive
  // but not delete the source, which root owns.
  const std::string name = std::string(kPrefix) + "_2024-01-01-00-00-00.000001.log";
  writeFile(path(name), "first\n");
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);

  {
    AsTestUser user;
    ASSERT_TRUE(user.active());
    EXPECT_FALSE(KLoggerTesting::createZipAndReplace(logger, name));
  }
  EXPECT_TRUE(fs::exists(path(name)));
  ASSERT_TRUE(fs::exists(path(name + ".zip")));
  EXPECT_EQ(runCommand("unzip -p '" + path(name + ".zip") + "'"), "first\n");
  const std::string log = readFile(path(logger.currentLogFileName()));
  EXPECT_NE(log.find("ERR [createZipAndReplace]: Poco Exception occurred (context: delete " +
                     path(name) + "): "),
            std::string::npos)
      << log;

  // Next pass (the directory usable again): the archive is replaced with the
  // file's new content and the source goes.
  writeFile(path(name), "second\n");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  KLoggerTesting::compressOldFilesIfAny(logger);
  EXPECT_FALSE(fs::exists(path(name)));
  EXPECT_EQ(runCommand("unzip -p '" + path(name + ".zip") + "'"), "second\n");
}

TEST_F(LogCompressionTest, AnArchiveThatCannotBeWrittenLeavesTheSource) {
  const std::string name = std::string(kPrefix) + "_2024-01-01-00-00-00.000001.log";
  writeFile(path(name), "data\n");
  // A directory squatting on the archive's name can be neither deleted
  // (not empty) nor opened as a file.
  fs::create_directories(path(name + ".zip/inner"));
  EXPECT_FALSE(KLoggerTesting::createZipAndReplace(logger, name));
  EXPECT_EQ(readFile(path(name)), "data\n");
  const std::string log = readFile(path(logger.currentLogFileName()));
  EXPECT_NE(log.find("[createZipAndReplace] Failed to zip " + path(name) + " file."),
            std::string::npos)
      << log;

  // An archive path that cannot be opened (a link into a missing directory).
  const std::string other = std::string(kPrefix) + "_2024-01-02-00-00-00.000001.log";
  writeFile(path(other), "other\n");
  fs::create_symlink(path("missing-dir/x.zip"), path(other + ".zip"));
  EXPECT_FALSE(KLoggerTesting::createZipAndReplace(logger, other));
  EXPECT_EQ(readFile(path(other)), "other\n");

  EXPECT_FALSE(KLoggerTesting::createZipAndReplace(logger, ""));
  EXPECT_FALSE(KLoggerTesting::createZipAndReplace(logger, "missing.log"));
  const std::string after = readFile(path(logger.currentLogFileName()));
  EXPECT_NE(after.find("ERR [createZipArchive]: Poco Exception occurred (context: creating "
                       "compressed file " +
                       path(other + ".zip") + "): "),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("ERR [createZipAndReplace] Empty fileName."), std::string::npos);
  EXPECT_NE(after.find("ERR [createZipAndReplace] " + path("missing.log") + " is not a file."),
            std::string::npos);
}

TEST_F(LogCompressionTest, ASourceThatCannotBeReadStaysAndTheStepFails) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to act as the test user and the owner";
  // Root's file without read permission, in a directory the test user may
  // write: the archive could be made and the source deleted, but the
  // source's records cannot be read.
  const std::string name = std::string(kPrefix) + "_2024-01-01-00-00-00.000001.log";
  writeFile(path(name), "records nobody may lose\n");
  ASSERT_EQ(::chmod(path(name).c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);

  {
    AsTestUser user;
    ASSERT_TRUE(user.active());
    EXPECT_FALSE(KLoggerTesting::createZipAndReplace(logger, name));
    KLoggerTesting::compressOldFilesIfAny(logger);  // the monitor's pass: the same outcome
  }
  ASSERT_EQ(::chmod(path(name).c_str(), 0644), 0);
  EXPECT_EQ(readFile(path(name)), "records nobody may lose\n");
  EXPECT_FALSE(fs::exists(path(name + ".zip"))) << "an archive without the records";
  const std::string log = readFile(path(logger.currentLogFileName()));
  EXPECT_NE(log.find("[createZipAndReplace] Failed to zip " + path(name) + " file."),
            std::string::npos)
      << log;

  // Readable again: the next pass archives it.
  KLoggerTesting::compressOldFilesIfAny(logger);
  EXPECT_FALSE(fs::exists(path(name)));
  EXPECT_EQ(runCommand("unzip -p '" + path(name + ".zip") + "'"), "records nobody may lose\n");
}

}  // namespace

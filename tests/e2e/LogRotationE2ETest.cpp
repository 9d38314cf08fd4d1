// One whole run of the logger as the host runs it: an unprivileged process
// that logs large frames at DBG past 10 MiB, with the host's 15 MB budget,
// in a log directory holding an earlier run's archives and another logger's
// file. It ends rotated, compressed and trimmed to the budget.
//
// The process is a child of this test that sets the logger up as the
// host's entry does, then logs like the channel does (printLengthyLog with
// the channel's split length). Its clock runs 100 times faster, so the
// monitor's 10-second wake-up comes every 100 ms.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logging/KLogger.h"
#include "logging/KLoggerTesting.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace korv::test;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr const char* kPrefix = "KRANative_chrome";

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The child's whole life; returns its exit status.
int runLoggingProcess(const std::string& dir) {
  if (runningAsRoot()) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(testGid()) != 0 || ::setuid(testUid()) != 0)
      return 10;
  }
  static korv::test::ScaledClock fast(100);
  korv::Clock::set(&fast);
  KLogger& logger = KLogger::getInstance();
  logger.init(kPrefix, dir, "", true);
  logger.setMaxCompositeSize(15);
  const std::string first = logger.currentLogFileName();

  // 108 frames of 100 KiB of frame-like JSON: a little over 10.5 MiB.
  std::mt19937 rng(7);
  for (int i = 0; i < 108; ++i) {
    std::string frame = "{\"command\":\"rum_data\",\"payload\":[";
    while (frame.size() < 100 * 1024) {
      frame += "{\"page\":\"https://example.com/p/" + std::to_string(rng() % 100000) +
               "\",\"load_ms\":" + std::to_string(rng() % 5000) + "},";
    }
    frame += "{}]}";
    logger.printLengthyLog(kLogLevelDebug, frame.data(), frame.size(), 3986);
  }
  // Rotated, the old file compressed (its recorded name follows the
  // archive), and that pass's cleanup finished.
  if (!waitUntil([&] { return KLoggerTesting::initialLogFileName(logger) == first + ".zip"; },
                 std::chrono::seconds(60)))
    return 11;
  const uint64_t passes = KLoggerTesting::monitorPasses(logger);
  if (!waitUntil([&] { return KLoggerTesting::monitorPasses(logger) > passes; },
                 std::chrono::seconds(60)))
    return 12;
  logger.destroy();
  return 0;
}

TEST(LogRotationE2ETest, ALongRunEndsRotatedCompressedAndTrimmed) {
  TempDir home;
  const std::string dir = home.path() + "/com.korvane.korvane";
  fs::create_directories(dir);
  // An earlier run: four incompressible 4 MiB archives (16 MiB, over the
  // budget on their own), oldest first; and another logger's large file.
  for (int day = 1; day <= 4; ++day) {
    const std::string name =
        std::string(kPrefix) + "_2020-01-0" + std::to_string(day) + "-00-00-00.000001.log.zip";
    writeFile(dir + "/" + name, randomBytes(4 * kMiB, day));
    fs::last_write_time(dir + "/" + name,
                        fs::file_time_type::clock::now() - std::chrono::hours(100 - day));
  }
  const std::string otherLogger = "KRANative_edge_2020-01-01-00-00-00.000001.log";
  writeFile(dir + "/" + otherLogger, randomBytes(20 * kMiB, 9));
  if (runningAsRoot()) {
    for (const auto& e : fs::recursive_directory_iterator(home.path()))
      ::chown(e.path().c_str(), testUid(), testGid());
    home.giveToTestUser();
  }

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(runLoggingProcess(dir));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> archives, logs;
  uint64_t ownTotal = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(std::string(kPrefix) + "_", 0) != 0) continue;
    ownTotal += e.file_size();
    (name.size() > 4 && name.substr(name.size() - 4) == ".zip" ? archives : logs).push_back(name);
  }
  // One plain file (the current one) and no other uncompressed file.
  ASSERT_EQ(logs.size(), 1u);
  // The oldest archive of the earlier run went, the rest fit the budget.
  EXPECT_FALSE(
      fs::exists(dir + "/" + std::string(kPrefix) + "_2020-01-01-00-00-00.000001.log.zip"));
  EXPECT_TRUE(fs::exists(dir + "/" + std::string(kPrefix) + "_2020-01-02-00-00-00.000001.log.zip"));
  EXPECT_LE(ownTotal, 15 * kMiB);
  EXPECT_TRUE(fs::exists(dir + "/" + otherLogger));

  // The rotated file's archive: one entry, more than 10 MiB of records.
  std::string rotated;
  for (const auto& a : archives)
    if (a.rfind(std::string(kPrefix) + "_2020", 0) != 0) rotated = a;
  ASSERT_FALSE(rotated.empty());
  EXPECT_EQ(runCommand("unzip -Z1 '" + dir + "/" + rotated + "'"),
            rotated.substr(0, rotated.size() - 4) + "\n");
  const std::string content = runCommand("unzip -p '" + dir + "/" + rotated + "'");
  EXPECT_GT(content.size(), 10 * kMiB);
  EXPECT_NE(content.find(" DBG \n{\"command\":\"rum_data\""), std::string::npos);

  const std::string current = readFile(dir + "/" + logs[0]);
  EXPECT_NE(current.find("INF [LogMon] Previous log " + rotated.substr(0, rotated.size() - 4)),
            std::string::npos);
  // The earlier run was trimmed by the budget request made at start-up,
  // at the first wake-up: before the rotation (the line is in the archive)
  // or together with it (the line is in the current file).
  const std::string removed =
      "DBG [LogMon] Removed " + dir + "/" + kPrefix + "_2020-01-01-00-00-00.000001.log.zip";
  EXPECT_TRUE(content.find(removed) != std::string::npos ||
              current.find(removed) != std::string::npos);
}

}  // namespace

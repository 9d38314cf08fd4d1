// Helpers of the log maintenance tests: filling the current file to an exact
// size, stepping the monitor one wake-up at a time on a ManualClock, and
// running the calling thread as the unprivileged test user.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logging/KLogger.h"
#include "platform/clock/Clock.h"
#include "support/TestSupport.h"

namespace korv::test {

inline constexpr const char* kPrefix = "KRANative_chrome";

// Logs records until the current file holds exactly `target` bytes. The
// calling thread's record overhead (prefix and newline) is measured first.
inline void fillTo(KLogger& logger, uint64_t target) {
  const uint64_t before = logger.getLogSize();
  logger.logMessage(kLogLevelInfo, "%s", "a");
  const uint64_t overhead = logger.getLogSize() - before - 1;
  auto record = [&](uint64_t total) {  // one record of `total` bytes
    const std::string message(total - overhead, 'x');
    logger.logMessage(kLogLevelInfo, "%s", message.c_str());
  };
  for (;;) {
    const uint64_t size = logger.getLogSize();
    ASSERT_LE(size, target);
    const uint64_t remaining = target - size;
    if (remaining == 0) return;
    if (remaining > 8000) {
      record(4000);
    } else if (remaining > 4000) {
      record(remaining / 2);
    } else {
      ASSERT_GT(remaining, overhead);
      record(remaining);
    }
  }
}

// One wake-up of the monitor at a time: waits until the monitor sits in its
// wait, advances the clock by the period and waits until the pass is done.
inline void wakeMonitor(KLogger& logger, ManualClock& clock) {
  const uint64_t before = logger.monitorPasses();
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(std::chrono::milliseconds(KLogger::kMonitorWakeMs));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (logger.monitorPasses() == before) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "monitor pass did not finish";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Names of the regular files directly in `dir`.
inline std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) names.insert(e.path().filename().string());
  }
  return names;
}

// Everything this logger wrote, across all its plain files.
inline std::string allLogText(const std::string& dir) {
  std::string text;
  for (const auto& name : filesIn(dir)) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
      text += readFile(dir + "/" + name);
  }
  return text;
}

// Runs the calling thread (and threads it starts afterwards) as the test
// user while the object lives. Linux keeps credentials per thread; the raw
// system calls change only this thread, unlike the libc wrappers. The saved
// user stays root, so the destructor can switch back.
class AsTestUser {
 public:
  AsTestUser() {
    if (!runningAsRoot()) return;
    active_ = ::syscall(SYS_setresgid, testGid(), testGid(), -1) == 0 &&
              ::syscall(SYS_setresuid, testUid(), testUid(), -1) == 0;
  }
  ~AsTestUser() {
    if (!active_) return;
    ::syscall(SYS_setresuid, 0, 0, -1);
    ::syscall(SYS_setresgid, 0, 0, -1);
  }
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace korv::test

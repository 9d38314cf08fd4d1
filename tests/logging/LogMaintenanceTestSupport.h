// Helpers of the log maintenance tests: filling the current file to an exact
// size, stepping the monitor one wake-up at a time on a ManualClock, and
// running the calling thread as the unprivileged test user.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logging/KLogger.h"
#include "logging/KLoggerTesting.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

namespace korv::test {

inline constexpr const char* kPrefix = "KRANative_chrome";

// Logs records until the current file holds exactly `target` bytes. The
// calling thread's record overhead (prefix and newline) is measured first.
inline void fillTo(KLogger& logger, uint64_t target) {
  const uint64_t before = KLoggerTesting::getLogSize(logger);
  logger.logMessage(kLogLevelInfo, "%s", "a");
  const uint64_t overhead = KLoggerTesting::getLogSize(logger) - before - 1;
  auto record = [&](uint64_t total) {  // one record of `total` bytes
    const std::string message(total - overhead, 'x');
    logger.logMessage(kLogLevelInfo, "%s", message.c_str());
  };
  for (;;) {
    const uint64_t size = KLoggerTesting::getLogSize(logger);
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
  const uint64_t before = KLoggerTesting::monitorPasses(logger);
  ASSERT_TRUE(clock.waitForWaiters(1));
  clock.advance(std::chrono::milliseconds(KLogger::kMonitorWakeMs));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (KLoggerTesting::monitorPasses(logger) == before) {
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

// Everything in the plain files and the archives of `dir`.
inline std::string allRecordText(const std::string& dir) {
  std::string text;
  for (const auto& name : filesIn(dir)) {
    const std::string path = dir + "/" + name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) {
      text += korv::test::runCommand("unzip -p '" + path + "'");
    } else {
      text += readFile(path);
    }
  }
  return text;
}

// Multi-line test records: "record <id> begins\n" as the message's first
// line, then `lines - 1` lines "<id> <filler>\n". The filler is `fill`
// bytes of the id's first character.
inline std::string multiLineMessage(const std::string& id, int lines, size_t fill) {
  std::string message = "record " + id + " begins";
  for (int i = 1; i < lines; ++i) message += "\n" + id + " " + std::string(fill, id[0]);
  return message;
}

// How often each id's record appears whole (all its lines together, in
// order) in `text`.
inline std::map<std::string, int> wholeRecords(const std::string& text, size_t idLength, int lines,
                                               size_t fill) {
  std::map<std::string, int> seen;
  const std::string begins = " begins\n";
  size_t at = 0;
  while ((at = text.find(begins, at)) != std::string::npos) {
    const size_t lineEnd = at + begins.size();
    at = lineEnd;
    if (at < begins.size() + idLength) continue;
    const std::string id = text.substr(lineEnd - begins.size() - idLength, idLength);
    std::string rest;
    for (int i = 1; i < lines; ++i) rest += id + " " + std::string(fill, id[0]) + "\n";
    if (text.compare(lineEnd, rest.size(), rest) == 0) ++seen[id];
  }
  return seen;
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

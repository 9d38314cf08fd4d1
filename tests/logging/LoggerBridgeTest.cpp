// The bridges into the process-wide logger: the platform-side logging
// functions (KRFoundationLogger / KPlatformLogger) and the logging hooks
// installed at start-up (LoggingSetup.h).
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "logging/CoreTestSupport.h"
#include "logging/KLogger.h"
#include "logging/KLoggerTesting.h"
#include "logging/KRFoundationLogger.h"
#include "platform/oslog/OSLog.h"
#include "utils/LoggingHooks.h"

using korv::test::CaptureFd;
using korv::test::linesOf;
using korv::test::readFile;

namespace {

// The process-wide logger, initialised once per test process in a temporary
// directory that outlives it (constructed first, destroyed last).
KLogger& processLogger() {
  static korv::test::TempDir dir;
  // The lambda runs on the first call only. It turns the monitor off before init, so no background
  // pass can rotate the file between a log call and the read in lastRecord().
  static KLogger& logger = []() -> KLogger& {
    KLogger& l = KLogger::getInstance();
    KLoggerTesting::setStartMonitor(l, false);
    l.init("KRANative_edge", dir.path(), "", true);
    return l;
  }();
  return logger;
}

// Reads the current log file back from disk and returns its last line, so a test sees what was
// really written. The line keeps its newline, which the expected endings below include; an empty
// file gives an empty string.
std::string lastRecord() {
  KLogger& logger = processLogger();
  auto lines =
      linesOf(readFile(KLoggerTesting::logDirectory(logger) + "/" + logger.currentLogFileName()));
  return lines.empty() ? std::string() : lines.back();
}

// A protocol object that records what reaches it.
class RecordingLogger : public FoundationLoggerProtocol {
 public:
  void debug(const char* format, va_list args) override { record("debug", format, args); }
  void info(const char* format, va_list args) override { record("info", format, args); }
  void error(const char* format, va_list args) override { record("error", format, args); }
  std::vector<std::string> calls;

 private:
  // Expands the arguments at once, while the caller's va_list is still valid, and stores
  // "method:text", such as "error:b 2". Text beyond 255 characters is cut to fit the buffer.
  void record(const char* method, const char* format, va_list args) {
    char text[256];
    std::vsnprintf(text, sizeof(text), format, args);
    calls.push_back(std::string(method) + ":" + text);
  }
};

class LoggerBridge : public ::testing::Test {
 protected:
  // The installed object is shared by the whole process and the first one stays, so each test has
  // to start with the slot cleared.
  void SetUp() override {
    processLogger();
    KRFoundationLogger::setLoggerObject(nullptr);
  }
  void TearDown() override {
    KRFoundationLogger::setLoggerObject(nullptr);
    // The sink set by a test captures that test's local vector by reference; left installed, it
    // would write to a destroyed object.
    korv::oslog::setSinkForTesting({});
    processLogger().mirrorToSystemLog = false;
  }
};

TEST_F(LoggerBridge, DroppedWithoutAnInstalledObject) {
  // A dropped message must leave no trace in either place: nothing on stderr (descriptor 2) and no
  // new last line in the log file.
  const std::string before = lastRecord();
  CaptureFd err(2);
  KRFoundationLogger::error("lost error");
  KRFoundationLogger::errorFormat("lost %d", 1);
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(lastRecord(), before);
}

TEST_F(LoggerBridge, PlatformLoggerWritesAtItsLevels) {
  KPlatformLogger::initializeEventLogger();
  std::vector<std::pair<korv::oslog::EntryType, std::string>> entries;
  korv::oslog::setSinkForTesting([&](korv::oslog::EntryType type, std::string_view message) {
    // The message arrives as a view, so it is copied to stay valid after the sink returns.
    entries.emplace_back(type, std::string(message));
  });
  processLogger().mirrorToSystemLog = true;

  struct Case {
    void (*log)(const std::string&);
    const char* message;
    const char* recordEnd;
  } const table[] = {
      {&KRFoundationLogger::info, "connected", " INF connected\n"},
      {&KRFoundationLogger::debug, "checking", " DBG checking\n"},
      {&KRFoundationLogger::error, "refused", " ERR refused\n"},
      // No arguments: "%" signs are text and never read an argument.
      {&KRFoundationLogger::info, "100% %s %d %n", " INF 100% %s %d %n\n"},
  };
  for (const auto& c : table) {
    c.log(c.message);
    const std::string record = lastRecord();
    // Only the end is compared, because the start of a record varies. The size check comes first:
    // on a shorter record the unsigned subtraction below would wrap and substr would throw.
    ASSERT_GE(record.size(), strlen(c.recordEnd));
    EXPECT_EQ(record.substr(record.size() - strlen(c.recordEnd)), c.recordEnd);
  }
  KRFoundationLogger::infoFormat("status %d of %s", 3, "x");
  EXPECT_NE(lastRecord().find(" INF status 3 of x\n"), std::string::npos);

  // The error entry reaches the system log as an error entry.
  ASSERT_GE(entries.size(), 3u);
  // Entries follow the order of the table, so index 1 is the debug row and index 2 the error row.
  EXPECT_EQ(entries[2].first, korv::oslog::EntryType::Error);
  EXPECT_EQ(entries[2].second, "refused");
  EXPECT_EQ(entries[1].first, korv::oslog::EntryType::Debug);
}

TEST_F(LoggerBridge, FirstInstalledObjectStays) {
  auto first = std::make_shared<RecordingLogger>();
  KRFoundationLogger::initialize(first);
  KRFoundationLogger::initialize(std::make_shared<RecordingLogger>());
  KPlatformLogger::initializeEventLogger();
  EXPECT_EQ(KRFoundationLogger::loggerObject(), first);
  // The recorder formats whatever it is given, so "%s" coming out intact shows that info() passes
  // its text as an argument, not as the format.
  KRFoundationLogger::info("a %s");
  KRFoundationLogger::errorFormat("b %d", 2);
  EXPECT_EQ(first->calls, (std::vector<std::string>{"info:a %s", "error:b 2"}));
}

// The hook's number in each expected text is the severity itself, 3 to 6 for the named levels. The
// last row covers a value outside them: 0 is logged as INF.
TEST_F(LoggerBridge, HooksReachTheProcessLoggerAtMappedLevels) {
  struct Case {
    int32_t severity;
    const char* recordEnd;
  } const table[] = {
      {KRUtils::Logging::kDebug, " DBG hook 3\n"},
      {KRUtils::Logging::kInfo, " INF hook 4\n"},
      {KRUtils::Logging::kWarning, " WAR hook 5\n"},
      {KRUtils::Logging::kError, " ERR hook 6\n"},
      {0, " INF hook 0\n"},
  };
  for (const auto& c : table) {
    KRUtils::Logging::log(c.severity, "hook %d", static_cast<int64_t>(c.severity));
    const std::string record = lastRecord();
    ASSERT_GE(record.size(), strlen(c.recordEnd));
    EXPECT_EQ(record.substr(record.size() - strlen(c.recordEnd)), c.recordEnd);
  }
}

}  // namespace

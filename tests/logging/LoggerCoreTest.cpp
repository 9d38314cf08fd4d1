// The logger core on real files in a temporary directory: record shape and
// limits, levels, file naming and creation, the standard-error fallback and
// its re-initialisation, thread identity and tags, printLengthyLog, the
// system-log mirror and the budget setting.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <Poco/DateTime.h>

#include "logging/CoreTestSupport.h"
#include "logging/KLogger.h"
#include "logging/KLoggerTesting.h"
#include "platform/oslog/OSLog.h"
#include "support/TestClocks.h"

using korv::test::CaptureFd;
using korv::test::linesOf;
using korv::test::readFile;

namespace {

// 2024-05-01 10:20:30.123456 UTC.
Poco::Timestamp fixedWallTime() {
  return Poco::DateTime(2024, 5, 1, 10, 20, 30, 123, 456).timestamp();
}

size_t taskCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class LoggerCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    KLoggerTesting::resetWriteFailureCount();
    logger_ = std::make_unique<KLogger>();
    KLoggerTesting::setClock(*logger_, &clock_);
    KLoggerTesting::setStartMonitor(*logger_, false);
  }
  void TearDown() override {
    logger_.reset();
    korv::oslog::setSinkForTesting({});
  }

  void init(const std::string& dir) { logger_->init("KRANative_chrome", dir, "", true); }
  std::string logPath() const { return dir_.path() + "/" + logger_->currentLogFileName(); }
  std::string logText() const { return readFile(logPath()); }
  std::string lastRecord() const {
    auto lines = linesOf(logText());
    return lines.empty() ? std::string() : lines.back();
  }
  // The record prefix this thread prints at a level, e.g.
  // "2024-05-01 10:20:30.123456(+0200)[12:34] INF ".
  std::string prefixOf(const std::string& record, const std::string& tag) const {
    const auto at = record.find(" " + tag + " ");
    return at == std::string::npos ? std::string() : record.substr(0, at + tag.size() + 2);
  }

  korv::test::ScopedTimeZone zone_{"Etc/GMT-2"};  // two hours east of UTC
  korv::test::ManualClock clock_{fixedWallTime()};
  korv::test::TempDir dir_;
  std::unique_ptr<KLogger> logger_;
};

TEST(LoggerLevels, SeverityTable) {
  const std::pair<int32_t, LogLevel> table[] = {{1, 3}, {2, 3}, {3, 3},  {4, 2}, {5, 1},   {6, 0},
                                                {7, 0}, {0, 2}, {-1, 2}, {8, 2}, {1000, 2}};
  for (const auto& [severity, level] : table) {
    EXPECT_EQ(severityToLogLevel(severity), level) << "severity " << severity;
  }
}

TEST(LoggerNames, MakeLogFileName) {
  const int64_t t = fixedWallTime().epochMicroseconds();
  struct Case {
    const char* prefix;
    const char* extra;
    const char* expected;
  } const table[] = {
      {"KRANative_chrome", "", "KRANative_chrome_2024-05-01-10-20-30.123456.log"},
      {"KRANative_edge", "", "KRANative_edge_2024-05-01-10-20-30.123456.log"},
      {"KRANative_chrome", "x", "KRANative_chrome_x_2024-05-01-10-20-30.123456.log"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(KLogger::makeLogFileName(c.prefix, c.extra, t), c.expected);
  }
}

TEST_F(LoggerCore, CreatesDirectoryWithParentsAndFileWithModes) {
  const std::string dir = dir_.path() + "/a/b/com.korvane.korvane";
  ::chmod(dir_.path().c_str(), 0700);
  init(dir);
  ASSERT_TRUE(KLoggerTesting::isInitialised(*logger_));
  EXPECT_EQ(logger_->currentLogFileName(), "KRANative_chrome_2024-05-01-10-20-30.123456.log");
  EXPECT_EQ(KLoggerTesting::initialLogFileName(*logger_), logger_->currentLogFileName());

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::getuid());
  ASSERT_EQ(::stat((dir + "/" + logger_->currentLogFileName()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The first record of a run names the zone.
  EXPECT_NE(readFile(dir + "/" + logger_->currentLogFileName()).find(" INF Timezone: "),
            std::string::npos);
}

TEST_F(LoggerCore, RecordShowsUtcTimeZoneOffsetIdsAndLevelTag) {
  init(dir_.path());
  const std::string id = std::to_string(::getpid()) + ":" + std::to_string(::gettid());
  const std::pair<LogLevel, const char*> table[] = {{0, "ERR"}, {1, "WAR"}, {2, "INF"},
                                                    {3, "DBG"}, {4, "DBG"}, {9, "DBG"}};
  for (const auto& [level, tag] : table) {
    logger_->logMessage(level, "hello %d %s", level, "world");
    if (level > kLogLevelDebug) {
      // init sets the threshold to 3: higher levels are dropped ...
      EXPECT_EQ(lastRecord().find("hello " + std::to_string(level)), std::string::npos);
      // ... and print "DBG" when a lower threshold lets them through.
      KLoggerTesting::setThreshold(*logger_, level);
      logger_->logMessage(level, "hello %d %s", level, "world");
      KLoggerTesting::setThreshold(*logger_, kLogLevelDebug);
    }
    // 12:20 local time two hours east of UTC is written as 10:20 UTC.
    EXPECT_EQ(lastRecord(), std::string("2024-05-01 10:20:30.123456(+0200)[") + id + "] " + tag +
                                " hello " + std::to_string(level) + " world\n");
  }
}

TEST_F(LoggerCore, ZoneLineAndRecordsShowTheOffsetInForceAtTheInstant) {
  // Ireland in July: an hour east of UTC, which its zone rules call standard
  // time (the winter's daylight saving shifts by minus one hour).
  korv::test::ScopedTimeZone dublin("Europe/Dublin");
  const Poco::Timestamp july = Poco::DateTime(2024, 7, 15, 12, 0, 0).timestamp();
  const Poco::Timestamp december = Poco::DateTime(2024, 12, 15, 12, 0, 0).timestamp();
  korv::test::ManualClock clock(july);
  KLoggerTesting::setClock(*logger_, &clock);
  init(dir_.path());
  EXPECT_NE(logText().find(", Offset: 3600, "), std::string::npos) << logText();
  logger_->logMessage(kLogLevelInfo, "%s", "summer");
  EXPECT_EQ(lastRecord().rfind("2024-07-15 12:00:00.000000(+0100)[", 0), 0u) << lastRecord();
  clock.advance(std::chrono::microseconds(december - july));
  logger_->logMessage(kLogLevelInfo, "%s", "winter");
  EXPECT_EQ(lastRecord().rfind("2024-12-15 12:00:00.000000(+0000)[", 0), 0u) << lastRecord();
  logger_.reset();  // before the local clock goes
}

TEST_F(LoggerCore, MessageEndingInNewlineGetsNoSecond) {
  init(dir_.path());
  logger_->logMessage(kLogLevelInfo, "%s", "line\n");
  const std::string text = logText();
  EXPECT_EQ(text.substr(text.size() - 6), " line\n");
}

TEST_F(LoggerCore, RecordIsAtMost4096BytesEndingInNewline) {
  init(dir_.path());
  logger_->logMessage(kLogLevelInfo, "%s", "probe");
  const size_t p = prefixOf(lastRecord(), "INF").size();
  ASSERT_GT(p, 40u);

  struct Case {
    size_t messageLength;
    bool endsInNewline;
    size_t recordLength;
  } const table[] = {
      {4094 - p, false, 4095},  // newline added in the last free byte
      {4095 - p, false, 4096},  // exactly fills the space: newline replaces the terminator
      {4096 - p, false, 4096},  // one too long: cut
      {10000, false, 4096},    {4095 - p, true, 4095},  // ends in its own newline: nothing added
  };
  for (const auto& c : table) {
    std::string message(c.messageLength, 'x');
    if (c.endsInNewline) message.back() = '\n';
    logger_->logMessage(kLogLevelInfo, "%s", message.c_str());
    const std::string record = lastRecord();
    EXPECT_EQ(record.size(), c.recordLength) << "message length " << c.messageLength;
    EXPECT_EQ(record.back(), '\n');
    EXPECT_EQ(record.find('\n'), record.size() - 1);
  }
  // Every record is a whole line: nothing was left in the stream's buffer.
  EXPECT_EQ(logText().back(), '\n');
}

TEST_F(LoggerCore, EmptyMessageGivesFormattingFailureOnStderrOnly) {
  init(dir_.path());
  const std::string before = logText();
  CaptureFd out(1);
  CaptureFd err(2);
  logger_->logMessage(kLogLevelInfo, "%s", "");
  CMessageContext context;
  context.severity = 4;
  logger_->logMessagePF(context, "%d and %", 5);  // {fmt} rejects the dangling "%"
  const std::string errText = err.finish();
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(logText(), before);
  const std::regex line(
      "Could not log message \\(formatting failed\\): prefix_len=[0-9]+, "
      "vsnprintf_result=0, errno=[0-9]+\n");
  const auto lines = linesOf(errText);
  ASSERT_EQ(lines.size(), 2u) << errText;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST_F(LoggerCore, BeforeInitOnlyErrorsPassAndGoToStderr) {
  CaptureFd err(2);
  logger_->logMessage(kLogLevelInfo, "%s", "not yet");
  logger_->logMessage(kLogLevelError, "%s", "early error");
  const std::string text = err.finish();
  EXPECT_EQ(text.find("not yet"), std::string::npos);
  EXPECT_NE(text.find(" ERR early error\n"), std::string::npos);
  EXPECT_EQ(KLoggerTesting::writeFailureCount(), 1);
}

TEST_F(LoggerCore, ConsoleEchoCopiesRecordsWithoutCountingFailures) {
  init(dir_.path());
  logger_->setConsoleEcho(true);
  CaptureFd err(2);
  logger_->logMessage(kLogLevelWarning, "%s", "echoed");
  EXPECT_EQ(err.finish(), lastRecord());
  EXPECT_NE(lastRecord().find(" WAR echoed\n"), std::string::npos);
  EXPECT_EQ(KLoggerTesting::writeFailureCount(), 0);
}

TEST_F(LoggerCore, AfterDestroyRecordsGoToStderrAndThe102ndReinitialises) {
  init(dir_.path());
  const std::string firstFile = logger_->currentLogFileName();
  logger_->destroy();
  EXPECT_FALSE(KLoggerTesting::isInitialised(*logger_));
  EXPECT_EQ(logger_->currentLogFileName(), "");

  struct stat stdoutBefore {};
  ::fstat(1, &stdoutBefore);
  CaptureFd err(2);
  for (int i = 1; i <= 101; ++i) logger_->logMessage(kLogLevelInfo, "record %d", i);
  EXPECT_EQ(KLoggerTesting::writeFailureCount(), 101);
  clock_.advance(std::chrono::seconds(1));  // the new file gets a new name
  logger_->logMessage(kLogLevelInfo, "record %d", 102);
  const std::string errText = err.finish();

  const auto lines = linesOf(errText);
  ASSERT_GE(lines.size(), 102u);
  for (int i = 1; i <= 101; ++i) {
    EXPECT_NE(lines[i - 1].find(" INF record " + std::to_string(i) + "\n"), std::string::npos);
  }
  EXPECT_EQ(errText.find("record 102"), std::string::npos);
  EXPECT_NE(errText.find("Logger went corrupt , reinitializing the logger now !!\n"),
            std::string::npos);
  EXPECT_EQ(KLoggerTesting::writeFailureCount(), 0);

  EXPECT_TRUE(KLoggerTesting::isInitialised(*logger_));
  EXPECT_NE(logger_->currentLogFileName(), firstFile);
  EXPECT_NE(logText().find("Timezone: "), std::string::npos);
  // The first init kept the standard streams, so the re-initialisation did
  // too: standard output is still what it was.
  struct stat stdoutAfter {};
  ::fstat(1, &stdoutAfter);
  EXPECT_EQ(stdoutAfter.st_ino, stdoutBefore.st_ino);
  EXPECT_EQ(stdoutAfter.st_dev, stdoutBefore.st_dev);
}

TEST_F(LoggerCore, AReinitialisationWhoseOwnRecordsFailWritesThemToStderr) {
  // The log name is a link to /dev/full, and the clock stands still, so the
  // re-initialisation reopens the same full file: its own zone record fails
  // too and takes the fallback again on the same thread, while that
  // thread is still in the fallback's re-initialisation.
  const std::string name =
      KLogger::makeLogFileName("KRANative_chrome", "", fixedWallTime().epochMicroseconds());
  std::filesystem::create_symlink("/dev/full", dir_.path() + "/" + name);
  CaptureFd err(2);
  init(dir_.path());
  for (int i = 0; KLoggerTesting::writeFailureCount() < KLogger::kMaxWriteFailures; ++i) {
    ASSERT_LT(i, KLogger::kMaxWriteFailures) << "a record did not count as a short write";
    logger_->logMessage(kLogLevelInfo, "record %d", i);
  }
  logger_->logMessage(kLogLevelInfo, "%s", "the one that reinitialises");
  logger_->logMessage(kLogLevelInfo, "%s", "after it");
  const std::string errText = err.finish();

  const size_t reinit = errText.find("Logger went corrupt , reinitializing the logger now !!\n");
  ASSERT_NE(reinit, std::string::npos) << errText;
  const size_t zone = errText.rfind("Timezone: ", reinit);
  ASSERT_NE(zone, std::string::npos) << "the re-initialisation's own record was lost";
  EXPECT_NE(errText.find(" INF after it\n", reinit), std::string::npos);
  EXPECT_TRUE(KLoggerTesting::isInitialised(*logger_));
  EXPECT_EQ(logger_->currentLogFileName(), name);
  // The zone record of the re-initialisation and the record after it.
  EXPECT_EQ(KLoggerTesting::writeFailureCount(), 2);
}

TEST_F(LoggerCore, FailedFileWriteIsReportedAndCopiedToStderr) {
  // The log file is a link to /dev/full: fwrite fills the buffer, the flush
  // at the newline fails with ENOSPC.
  const std::string name =
      KLogger::makeLogFileName("KRANative_chrome", "", fixedWallTime().epochMicroseconds());
  std::filesystem::create_symlink("/dev/full", dir_.path() + "/" + name);
  CaptureFd err(2);
  init(dir_.path());
  const int32_t afterInit = KLoggerTesting::writeFailureCount();
  logger_->logMessage(kLogLevelInfo, "%s", "lost on disk");
  const std::string errText = err.finish();
  EXPECT_GE(afterInit, 1);  // the zone line of init already failed
  EXPECT_EQ(KLoggerTesting::writeFailureCount(), afterInit + 1);
  EXPECT_NE(errText.find("Logging error: " + name + " write: 28 "), std::string::npos) << errText;
  EXPECT_NE(errText.find(" INF lost on disk\n"), std::string::npos);
}

TEST_F(LoggerCore, MissingDirectoryThatCannotBeCreatedLeavesNoFile) {
  const std::string blocker = dir_.path() + "/file";
  korv::test::writeFile(blocker, "x");
  CaptureFd err(2);
  logger_->init("KRANative_edge", blocker + "/logs", "", true);
  logger_->logMessage(kLogLevelInfo, "%s", "to stderr");
  const std::string errText = err.finish();
  EXPECT_NE(errText.find("Logging error: [createLogFile] Error occurred: "), std::string::npos)
      << errText;
  EXPECT_NE(errText.find(" INF to stderr\n"), std::string::npos);
  EXPECT_TRUE(KLoggerTesting::isInitialised(*logger_));  // init completes without a file
}

TEST_F(LoggerCore, ThreadTagsAndIdentity) {
  init(dir_.path());
  struct Case {
    const char* tag;
    const char* expected;  // what follows the level tag
  } const table[] = {
      {"", " INF untagged\n"},
      {"LogMon", " INF [LogMon] tagged\n"},
      {"ABCDEFGHIJ", " INF [ABCDEFGH] tagged\n"},  // at most 8 characters
  };
  for (const auto& c : table) {
    std::string record;
    std::string threadName;
    pid_t tid = 0;
    std::thread t([&] {
      KLogger::setThreadLogTag(c.tag);
      tid = ::gettid();
      logger_->logMessage(kLogLevelInfo, "%s", *c.tag ? "tagged" : "untagged");
      logger_->logMessage(kLogLevelInfo, "%s", *c.tag ? "tagged" : "untagged");
      char name[32] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof(name));
      threadName = name;
    });
    t.join();
    const auto lines = linesOf(logText());
    ASSERT_GE(lines.size(), 2u);
    const std::string id = "[" + std::to_string(::getpid()) + ":" + std::to_string(tid) + "]";
    for (size_t i = lines.size() - 2; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(id + c.expected), std::string::npos) << lines[i];
    }
    // Linux thread names hold 15 bytes: "pthread id " and the id's start.
    EXPECT_EQ(threadName, ("pthread id " + std::to_string(tid)).substr(0, 15));
  }
}

TEST_F(LoggerCore, PrintLengthyLogChunks) {
  init(dir_.path());
  struct Case {
    LogLevel level;
    size_t length;
    std::vector<size_t> chunks;  // empty: the warning only
  } const table[] = {
      {3, 8000, {3986, 3986, 28}}, {3, 3986, {3986}}, {3, 10, {10}},
      {0, 7972, {3986, 3986}},     {4, 8000, {}},     {-1, 8000, {}},  // compared unsigned
  };
  for (const auto& c : table) {
    std::string text;
    for (size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    const size_t before = linesOf(logText()).size();
    std::string fileName;
    logger_->printLengthyLog(c.level, text.data(), text.size(), 3986, &fileName);
    const auto lines = linesOf(logText());
    const std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    if (c.chunks.empty()) {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_NE(added[0].find(" WAR printLengthyLog: unknown log mode!\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(fileName, logger_->currentLogFileName());
    // Each chunk is a record of its own: the prefix line, then the chunk.
    ASSERT_EQ(added.size(), 2 * c.chunks.size()) << "length " << c.length;
    size_t offset = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(added[2 * i].back(), '\n');
      EXPECT_EQ(added[2 * i + 1], text.substr(offset, c.chunks[i]) + "\n");
      offset += c.chunks[i];
    }
  }
}

// The mirror carries each record's level: under syslog (and the journal it
// feeds) the priority is the one the record's tag names.
TEST_F(LoggerCore, MirrorSendsMessageBodyAtTheRecordsPriority) {
  std::mutex mutex;
  std::vector<std::pair<korv::oslog::EntryType, std::string>> entries;
  korv::oslog::setSinkForTesting([&](korv::oslog::EntryType type, std::string_view message) {
    std::lock_guard lock(mutex);
    entries.emplace_back(type, std::string(message));
  });
  init(dir_.path());
  logger_->mirrorToSystemLog = true;
  KLoggerTesting::setThreshold(*logger_, 4);
  const std::pair<LogLevel, int> table[] = {
      {0, LOG_ERR}, {1, LOG_WARNING}, {2, LOG_INFO}, {3, LOG_DEBUG}, {4, LOG_DEBUG}};
  for (const auto& [level, priority] : table) {
    entries.clear();
    logger_->logMessage(level, "mirrored %d\n", level);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(korv::oslog::priorityFor(entries[0].first), priority) << "level " << level;
    EXPECT_EQ(entries[0].second, "mirrored " + std::to_string(level));
  }
}

TEST_F(LoggerCore, SetMaxCompositeSizeBounds) {
  init(dir_.path());
  struct Case {
    uint64_t megabytes;
    bool accepted;
    const char* record;
  } const table[] = {
      {4, false, " DBG Log size provided is outside the given limit. Size 4MB\n"},
      {1001, false, " DBG Log size provided is outside the given limit. Size 1001MB\n"},
      {5, true, " INF maxCompositeSize has been updated to 5MB, triggering cleanup...\n"},
      {1000, true, " INF maxCompositeSize has been updated to 1000MB, triggering cleanup...\n"},
  };
  for (const auto& c : table) {
    logger_->setMaxCompositeSize(15);  // a known budget
    logger_->destroy();
    init(dir_.path());  // clears the cleanup request
    ASSERT_FALSE(KLoggerTesting::cleanupRequested(*logger_));
    logger_->setMaxCompositeSize(c.megabytes);
    EXPECT_NE(lastRecord().find(c.record), std::string::npos) << lastRecord();
    EXPECT_EQ(KLoggerTesting::cleanupRequested(*logger_), c.accepted);
    EXPECT_EQ(KLoggerTesting::maxCompositeSize(*logger_),
              c.accepted ? c.megabytes * 1048576 : 15 * 1048576u);
  }
}

TEST_F(LoggerCore, SecondInitStartsNoSecondMonitorThread) {
  KLoggerTesting::setStartMonitor(*logger_, true);
  // Runtimes that start a helper thread with the first thread created (the
  // thread sanitizer does) must have done so before the count is taken.
  std::thread([] {}).join();
  const size_t before = taskCount();
  init(dir_.path());
  EXPECT_EQ(taskCount(), before + 1);
  logger_->destroy();
  init(dir_.path());
  EXPECT_EQ(taskCount(), before + 1);
  logger_.reset();  // signals the monitor and joins it
  EXPECT_EQ(taskCount(), before);
}

}  // namespace

// The logger's lock when an allocation fails while it is held: the failing
// call reports or swallows the failure, and the lock is free again for every
// later call. The allocation failure is real: this program replaces the
// global operator new, which fails once when a test arms it on its thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <Poco/DateTime.h>
#include "LogMaintenanceTestSupport.h"
#include "logging/KLogger.h"
#include "logging/KLoggerTesting.h"
#include "platform/clock/Clock.h"
#include "support/TestSupport.h"

namespace {
// The size of the one allocation on this thread that is to fail; 0: none.
thread_local std::size_t tFailSize = 0;
}  // namespace

// The replacement pair allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (tFailSize != 0 && size == tFailSize) {
    tFailSize = 0;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace korv::test;
using korv::test::ManualClock;

// True when a record can be written within `limit`; a logger whose lock was
// left held blocks the writer for good, so the writer runs on a thread of its
// own that is abandoned if it hangs (the test has failed then anyway).
bool writerCompletes(KLogger& logger, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::thread([&logger, done] {
    logger.logMessage(kLogLevelInfo, "%s", "after the failure");
    done->set_value();
  }).detach();
  return future.wait_for(limit) == std::future_status::ready;
}

TEST(LoggerLock, AnAllocationFailureUnderTheLockLeavesItFree) {
  // Each call copies something under the lock; the copy's allocation (a
  // file name, or a list node) is made to fail. Names are longer than a
  // string's inline buffer, so copying one allocates its length plus one.
  using Size = std::size_t (*)(KLogger&);
  const Size current = [](KLogger& l) { return l.currentLogFileName().size() + 1; };
  const Size initial = [](KLogger& l) { return KLoggerTesting::initialLogFileName(l).size() + 1; };
  const Size listNode = [](KLogger&) { return sizeof(std::string) + 2 * sizeof(void*); };
  struct Case {
    const char* name;
    Size failingSize;
    void (*call)(KLogger&);
  } const table[] = {
      {"currentLogFileName", current, [](KLogger& l) { (void)l.currentLogFileName(); }},
      {"initialLogFileName", initial,
       [](KLogger& l) { (void)KLoggerTesting::initialLogFileName(l); }},
      {"previousLogFiles", listNode, [](KLogger& l) { (void)KLoggerTesting::previousLogFiles(l); }},
      {"printLengthyLog", current,
       [](KLogger& l) {
         std::string name;  // the out-parameter: filled under the lock
         l.printLengthyLog(kLogLevelDebug, "short", 5, 3986, &name);
       }},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ManualClock clock(Poco::DateTime(2024, 5, 1, 10, 20, 30, 123, 456).timestamp());
    auto logger = std::make_unique<KLogger>();
    KLoggerTesting::setClock(*logger, &clock);
    logger->init(kPrefix, dir.path(), "", true);
    // One rotation, so that there is a previous file to copy.
    fillTo(*logger, KLogger::kRotateAboveBytes + 1);
    clock.advance(std::chrono::seconds(1));  // the new file gets a name of its own
    wakeMonitor(*logger, clock);
    ASSERT_EQ(KLoggerTesting::previousLogFiles(*logger).size(), 1u);

    tFailSize = c.failingSize(*logger);
    c.call(*logger);
    EXPECT_EQ(tFailSize, 0u) << "the allocation under the lock did not happen";
    tFailSize = 0;
    if (!writerCompletes(*logger, std::chrono::seconds(30))) {
      ADD_FAILURE() << "the lock stayed held after the failure";
      (void)logger.release();  // a blocked writer still uses it
      continue;
    }
    EXPECT_NE(readFile(dir.path() + "/" + logger->currentLogFileName()).find("after the failure"),
              std::string::npos);
  }
}

}  // namespace

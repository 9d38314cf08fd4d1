// The logging hooks: the bootstrap runs exactly once with concurrent first
// callers waiting for it, and the filter runs before any formatting.
//
// The first test must see the process's first hook call, so it comes first
// (ctest runs every test in a process of its own anyway).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "utils/LoggingHooks.h"

namespace {

// An argument whose formatting is counted.
struct Counted {};
std::atomic<int> gFormats{0};

std::atomic<int> gBootstraps{0};
std::atomic<int> gCallersStarted{0};
constexpr int kCallers = 8;
std::mutex gMutex;
std::multiset<std::string> gDelivered;

void countingBootstrap() {
  ++gBootstraps;
  // Hold the installation until every caller has started its first call, so
  // the others arrive while it runs.
  while (gCallersStarted.load() < kCallers) std::this_thread::yield();
  KRUtils::Logging::installHooks([](const CMessageContext&) { return SResult{0}; },
                                 [](const CMessageContext&, const std::string& message) {
                                   std::lock_guard lock(gMutex);
                                   gDelivered.insert(message);
                                   return SResult{0};
                                 });
}

}  // namespace

template <>
struct fmt::printf_formatter<Counted> {
  template <class ParseContext>
  constexpr auto parse(ParseContext& ctx) {
    return ctx.begin();
  }
  template <class Context>
  auto format(const Counted&, Context& ctx) const {
    ++gFormats;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace {

TEST(LoggingHooks, BootstrapRunsOnceAndConcurrentFirstCallersWaitForIt) {
  KRUtils::Logging::registerBootstrap(&countingBootstrap);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([i] {
      ++gCallersStarted;
      KRLOG_INF("caller %d", i);
    });
  }
  for (auto& t : callers) t.join();
  KRLOG_INF("%s", "later");

  EXPECT_EQ(gBootstraps.load(), 1);
  // No caller went past an unfinished installation: every message arrived.
  std::lock_guard lock(gMutex);
  EXPECT_EQ(gDelivered.size(), static_cast<size_t>(kCallers) + 1);
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(gDelivered.count("caller " + std::to_string(i)), 1u);
}

TEST(LoggingHooks, FilterRunsBeforeFormattingAndExceptionsAreSwallowed) {
  KRUtils::Logging::ensureBootstrapped();
  struct Case {
    SResult filterResult;
    bool sinkThrows;
    int formats;
    int delivered;
  } const table[] = {
      {0, false, 1, 1},  // passes: formatted once, delivered
      {1, false, 0, 0},  // dropped before formatting
      {-5, false, 0, 0},
      {0, true, 1, 1},  // a throwing sink does not reach the caller
  };
  for (const auto& c : table) {
    int filtered = 0;
    int delivered = 0;
    std::string message;
    KRUtils::Logging::installHooks(
        [&](const CMessageContext& context) {
          ++filtered;
          EXPECT_EQ(context.severity, KRUtils::Logging::kWarning);
          return c.filterResult;
        },
        [&](const CMessageContext&, const std::string& text) -> SResult {
          ++delivered;
          message = text;
          if (c.sinkThrows) throw std::runtime_error("sink failed");
          return 0;
        });
    gFormats = 0;
    EXPECT_NO_THROW(KRLOG_WAR("value %s %d", Counted{}, 7));
    EXPECT_EQ(filtered, 1);
    EXPECT_EQ(gFormats.load(), c.formats);
    EXPECT_EQ(delivered, c.delivered);
    if (c.delivered) {
      EXPECT_EQ(message, "value counted 7");
    }
  }
  // A throwing filter is swallowed too.
  KRUtils::Logging::installHooks([](const CMessageContext&) -> SResult { throw 42; },
                                 [](const CMessageContext&, const std::string&) { return 0; });
  EXPECT_NO_THROW(KRLOG_ERR("%s", "x"));
}

}  // namespace

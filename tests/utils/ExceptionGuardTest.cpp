// The exception guard: the line it logs for each kind of exception and
// whether it swallows or raises again.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/ExceptionLogOptions.h"

namespace {

struct Line {
  KLogger* logger;
  int32_t severity;
  std::string message;
};
// Filled by the logger target the test installs, and cleared before each guarded call whose lines
// are checked.
std::vector<Line> gLines;

// Has no base class, so only a catch-all handler can receive it.
struct Unknown {};

enum class Throws { Poco, Runtime, Std, Unknown };

// The runtime_error and the logic_error are siblings under std::exception, which lets the cases
// tell the runtime handling from the general one.
void raise(Throws t) {
  switch (t) {
    case Throws::Poco:
      throw Poco::FileNotFoundException("/x/y");
    case Throws::Runtime:
      throw std::runtime_error("rt");
    case Throws::Std:
      throw std::logic_error("lg");
    case Throws::Unknown:
      throw Unknown{};
  }
}

TEST(ExceptionGuardTest, LogsEachKindAndSwallowsAsTheFlagsSay) {
  KRUtils::Guard::installLoggerTarget([](KLogger* logger, int32_t severity, const std::string& m) {
    gLines.push_back({logger, severity, m});
  });
  // Serves only as a recognisable pointer value to compare; there is no object behind it.
  auto* const someLogger = reinterpret_cast<KLogger*>(0x1000);

  struct Case {
    Throws raised;
    bool poco, std, unknown, rethrowRuntime;
    bool swallowed;
    std::string line;
  };
  // The text is wrapped unchanged, including its trailing ". ", as the next assertion pins down.
  const std::string ctx = ExceptionLogOptions::makeContext("delete /x/y. ");
  ASSERT_EQ(ctx, " (context: delete /x/y. )");
  // Each kind appears twice, swallowed and then escaping. The flags of the other kinds are mostly
  // set the opposite way, so consulting the wrong flag fails a row: the second Poco row allows std
  // and unknown exceptions, yet the Poco one must still escape, although it derives from
  // std::exception. The first Std row shows that rethrowRuntime leaves a logic_error alone.
  const std::vector<Case> cases = {
      {Throws::Poco, true, false, false, false, true,
       "[p]: Poco Exception occurred" + ctx + ": File not found: /x/y"},
      {Throws::Poco, false, true, true, false, false,
       "[p]: Poco Exception occurred" + ctx + ": File not found: /x/y"},
      {Throws::Runtime, false, true, false, false, true,
       "[p]: std::runtime_error occurred" + ctx + ": rt"},
      {Throws::Runtime, true, true, true, true, false,
       "[p]: std::runtime_error occurred" + ctx + ": rt"},
      {Throws::Std, false, true, false, true, true, "[p]: Std Exception occurred" + ctx + ": lg"},
      {Throws::Std, true, false, true, false, false, "[p]: Std Exception occurred" + ctx + ": lg"},
      {Throws::Unknown, false, false, true, false, true, "[p]: Unknown exception occurred" + ctx},
      {Throws::Unknown, true, true, false, false, false, "[p]: Unknown exception occurred" + ctx},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    gLines.clear();
    ExceptionLogOptions options;
    options.swallowPocoExceptions = c.poco;
    options.swallowStdExceptions = c.std;
    options.swallowUnknownExceptions = c.unknown;
    options.rethrowRuntimeErrors = c.rethrowRuntime;
    options.messagePrefix = "[p]: ";
    options.context = ctx;
    options.logger = someLogger;
    bool escaped = false;
    try {
      // The false result is checked only when the exception was swallowed; otherwise control goes
      // straight to the catch.
      EXPECT_FALSE(runGuarded(options, [&] { raise(c.raised); }));
    } catch (...) {
      escaped = true;
    }
    EXPECT_EQ(escaped, !c.swallowed);
    // Must be an ASSERT, since the checks below index the first element. The line is expected
    // whether or not the exception escaped.
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_EQ(gLines[0].severity, 6);
    EXPECT_EQ(gLines[0].logger, someLogger);
    EXPECT_EQ(gLines[0].message, c.line);
  }

  gLines.clear();
  // Without an exception the guard returns true, runs the body once and logs nothing.
  int ran = 0;
  EXPECT_TRUE(runGuarded(ExceptionLogOptions::swallowAll("[p]: "), [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(gLines.empty());

  // No context: the kind is followed directly by ": ".
  runGuarded(ExceptionLogOptions::swallowAll("[q] "), [] { throw std::logic_error("e"); });
  ASSERT_EQ(gLines.size(), 1u);
  EXPECT_EQ(gLines[0].message, "[q] Std Exception occurred: e");
  EXPECT_EQ(gLines[0].logger, nullptr);
}

}  // namespace

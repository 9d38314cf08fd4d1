/*
 * Supplies the test switches as a table of functions that ServiceOptions::parse calls for
 * arguments the operator's handlers decline. For such an argument parse tries applyFlag, then
 * takesValue, and calls applyValue only after takesValue said yes; check runs once, after the last
 * argument. Results go into the same ServiceOptions that the operator's options fill. Some
 * handlers share names with those in ServiceOptions.cpp, and the unnamed namespaces keep the two
 * sets apart at link time.
 */
#include "ServiceTestSwitches.h"

#include <fmt/format.h>

#include "EventsFile.h"
#include "ServiceLimits.h"

namespace korv::service {

namespace {

// A benchmark loads the service with thousands of connections; the bound
// keeps a typo from asking for more descriptors than any machine gives.
constexpr uint64_t kMaxTestConnections = 65'536;

// Delays beyond an hour make no sense for any time-out the host has (the
// longest is ten seconds); the bound keeps a typo from hanging a test run.
constexpr uint64_t kMaxDelayMs = 3'600'000;

bool applyFlag(const std::string& a, ServiceOptions& o) {
  if (a == "--no-listen") {
    o.listen = false;
  } else if (a == "--no-handshake") {
    o.answerHandshake = false;
  } else if (a == "--fail-rum") {
    o.failRum = true;
  } else if (a == "--allow-unsigned-hosts") {
    o.allowUnsignedHosts = true;
  } else if (a == "--no-signature-check") {
    o.checkSignature = false;
  } else {
    return false;
  }
  return true;
}

// Must list exactly the switches applyValue handles: a name added here alone would fall through
// there and be read as the RUM delay.
bool takesValue(const std::string& a) {
  return a == "--handshake-delay-ms" || a == "--rum-delay-ms" || a == "--events-file-cap" ||
         a == "--max-connections" || a == "--browser-path";
}

// Zero is accepted, and the upper bound fits 32 bits, so the narrowing cast keeps the value.
korv::Result<uint32_t> parseDelay(const std::string& a, const std::string& v) {
  uint64_t n = 0;
  if (!parseNumber(v, kMaxDelayMs, n)) {
    return korv::Failure{
        fmt::format("{} takes milliseconds from 0 to {}, not '{}'", a, kMaxDelayMs, v)};
  }
  return static_cast<uint32_t>(n);
}

korv::Result<void> applyValue(const std::string& a, const std::string& v, ServiceOptions& o) {
  using korv::Failure;
  if (a == "--max-connections") {
    uint64_t n = 0;
    if (!parseNumber(v, kMaxTestConnections, n) || n == 0) {
      return Failure{fmt::format("--max-connections takes a number from 1 to {}, not '{}'",
                                 kMaxTestConnections, v)};
    }
    o.maxConnections = static_cast<size_t>(n);
    return {};
  }
  if (a == "--browser-path") {
    // The empty test comes first because front() on an empty string is undefined.
    if (v.empty() || v.front() != '/') {
      return Failure{fmt::format("--browser-path takes an absolute path, not '{}'", v)};
    }
    // The first use creates the list, so an absent one still means the standard paths; a repeat
    // appends, and two switches give two entries.
    if (!o.browserPaths) o.browserPaths.emplace();
    o.browserPaths->push_back(v);
    return {};
  }
  if (a == "--events-file-cap") {
    uint64_t n = 0;
    // The lower bound is 64 << 10, so 65535 is refused.
    if (!parseNumber(v, kEventsFileMaxBytes, n) || n < kMinEventsFileCap) {
      return Failure{fmt::format("--events-file-cap takes bytes from {} to {}, not '{}'",
                                 kMinEventsFileCap, kEventsFileMaxBytes, v)};
    }
    o.eventsFileCap = n;
    return {};
  }
  // Only the two delay switches get this far, so the else below stands for --rum-delay-ms without
  // naming it.
  auto ms = parseDelay(a, v);
  if (!ms) return Failure{ms.error()};
  if (a == "--handshake-delay-ms") {
    o.handshakeDelayMs = *ms;
  } else {
    o.rumDelayMs = *ms;
  }
  return {};
}

korv::Result<void> check(const ServiceOptions& o) {
  // Tests that a delay was given, not its size: --handshake-delay-ms 0 conflicts as well, in
  // either order.
  if (!o.answerHandshake && o.handshakeDelayMs) {
    return korv::Failure{"--no-handshake and --handshake-delay-ms exclude each other"};
  }
  return {};
}

constexpr const char* kUsage =
    "Test build only (LUMOServiceController-test, never packaged):\n"
    "  [--no-listen] [--handshake-delay-ms N | --no-handshake]\n"
    "  [--rum-delay-ms N] [--fail-rum] [--allow-unsigned-hosts] [--no-signature-check]\n"
    "  [--events-file-cap BYTES] [--max-connections N] [--browser-path PATH]...\n"
    "--no-listen publishes no service socket; --handshake-delay-ms and\n"
    "--rum-delay-ms answer the version question and RUM commands that late,\n"
    "--no-handshake never answers the version question, --fail-rum answers RUM\n"
    "commands with result 0; --allow-unsigned-hosts takes RUM commands and events\n"
    "from callers without the maker's signature; --no-signature-check takes them\n"
    "from callers connected with the host group without checking their signature;\n"
    "--events-file-cap rotates the events file at BYTES; --max-connections sets\n"
    "the connection total to N; --browser-path looks at the signing certificate\n"
    "beside PATH instead of the browsers at their standard install paths\n"
    "(repeatable).\n";

}  // namespace

const OptionExtension& testSwitches() {
  // The initialisers are positional and must follow the field order of OptionExtension; static
  // storage keeps the returned reference valid after the call.
  static const OptionExtension kSwitches{applyFlag, takesValue, applyValue, check, kUsage};
  return kSwitches;
}

}  // namespace korv::service

// The command line of LUMOServiceController.
//
//   LUMOServiceController [--policy FILE] [--events FILE] [--host-group NAME]
//                         [--verbose]
//   LUMOServiceController --control clear-logs|stop|status [--pid N] [--json]
//
// --host-group names the group the host executable is installed
// set-group-id to (kDefaultHostGroup): RUM commands and events are taken only
// from connections the kernel recorded with that group.
//
// The second form is the operator's: it asks the running service, over its
// control socket, to send the command to one host (--pid) or to all, or
// (status) to list the hosts it serves.
//
// That is all the packaged service takes. The test build of the same program
// (LUMOServiceController-test, never packaged) adds switches that let the
// host's time-outs and failure paths be tested against the real program,
// through an OptionExtension (ServiceTestSwitches.h):
//   --no-listen            run, but publish no service socket
//   --handshake-delay-ms   answer the version question that late
//   --no-handshake         never answer it
//   --rum-delay-ms         answer RUM commands that late
//   --fail-rum             answer RUM commands with result 0
//   --allow-unsigned-hosts accept RUM commands and events from callers
//                          that carry no signature of the maker's team
//                          (test hosts); off, such callers are refused
//   --no-signature-check   keep the host group check but skip the
//                          signature check (a benchmark's load generator
//                          connects with the group and is not a signed host)
//   --max-connections      the connection total: lower to fill it in a
//                          test, higher to load the service in a benchmark
//   --events-file-cap      rotate the events file at BYTES, at least
//                          kMinEventsFileCap and at most the built-in cap
//                          (tests that fill it)
//   --browser-path         look at the signing certificate of this browser
//                          executable instead of those at the standard
//                          install paths (repeatable; a signed stand-in)
// Their fields below keep their defaults in the packaged service.
//
// Thread safety: plain values.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"

namespace korv::service {

enum class ControlCommand { ClearLogs, Stop, Status };

// The smallest cap --events-file-cap takes: above the longest line an event
// can make (the key and data bounds, every byte escaped six times over).
inline constexpr uint64_t kMinEventsFileCap = 64u << 10;

// The group the host package creates and installs the host set-group-id to.
inline constexpr const char* kDefaultHostGroup = "korvane-rum";

struct OptionExtension;

struct ServiceOptions {
  bool showHelp = false;
  std::optional<std::string> policyPath;
  std::optional<std::string> eventsPath;
  bool verbose = false;
  std::string hostGroup = kDefaultHostGroup;

  // Set by the test build's switches only.
  bool listen = true;
  std::optional<uint32_t> handshakeDelayMs;  // absent: answer at once
  bool answerHandshake = true;
  uint32_t rumDelayMs = 0;
  bool failRum = false;
  bool allowUnsignedHosts = false;
  bool checkSignature = true;
  std::optional<uint64_t> eventsFileCap;  // absent: kEventsFileMaxBytes
  std::optional<size_t> maxConnections;   // absent: kMaxConnections
  // Absent: the standard install paths (BrowserCertificateWatch.h).
  std::optional<std::vector<std::string>> browserPaths;

  // Operator mode.
  std::optional<ControlCommand> control;
  std::optional<pid_t> targetPid;
  bool json = false;  // status as one JSON object

  // Parses argv[1..], or says what is wrong with the line: the operator's
  // options, and those of `extension` when one is given.
  static korv::Result<ServiceOptions> parse(const std::vector<std::string>& args,
                                            const OptionExtension* extension = nullptr);
  // The usage text, with the part of `extension` when one is given.
  static std::string usage(const OptionExtension* extension = nullptr);
};

// Options a build adds to the operator's (the test build's switches,
// ServiceTestSwitches.h). The parser asks it about every argument that is
// not one of the operator's.
struct OptionExtension {
  // Applies `a` when it is one of its switches that take no value.
  bool (*applyFlag)(const std::string& a, ServiceOptions& o);
  // Whether `a` is one of its switches that take a value.
  bool (*takesValue)(const std::string& a);
  // Applies such a switch with its value, or says what is wrong with it.
  korv::Result<void> (*applyValue)(const std::string& a, const std::string& v, ServiceOptions& o);
  // Checks its switches together once the whole line is read.
  korv::Result<void> (*check)(const ServiceOptions& o);
  // Its part of the usage text, whole lines.
  const char* usage;
};

// `text` as a decimal number of at most `max` (digits only, all of it).
bool parseNumber(const std::string& text, uint64_t max, uint64_t& out);

// The action the service sends to a host for a command (50 or 7001; status
// sends nothing).
int32_t actionFor(ControlCommand command);
// "clear-logs" / "stop" / "status".
const char* nameOf(ControlCommand command);
std::optional<ControlCommand> controlCommandNamed(const std::string& name);

}  // namespace korv::service

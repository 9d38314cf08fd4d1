// The command line of LUMOServiceController.
//
//   LUMOServiceController [--policy FILE] [--events FILE] [--host-group NAME]
//                         [--verbose]
//                         [--no-listen] [--handshake-delay-ms N | --no-handshake]
//                         [--rum-delay-ms N] [--fail-rum]
//                         [--allow-unsigned-hosts] [--events-file-cap BYTES]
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
// The switches after --verbose exist so that the host's time-outs and failure
// paths can be tested against the real program:
//   --no-listen            run, but publish no service socket
//   --handshake-delay-ms   answer the version question that late
//   --no-handshake         never answer it
//   --rum-delay-ms         answer RUM commands that late
//   --fail-rum             answer RUM commands with result 0
//   --allow-unsigned-hosts accept RUM commands and events from callers
//                          that carry no signature of the maker's team
//                          (test hosts); off, such callers are refused
//   --events-file-cap      rotate the events file at BYTES, at least
//                          kMinEventsFileCap and at most the built-in cap
//                          (tests that fill it)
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

struct ServiceOptions {
  bool showHelp = false;
  std::optional<std::string> policyPath;
  std::optional<std::string> eventsPath;
  bool verbose = false;
  std::string hostGroup = kDefaultHostGroup;

  bool listen = true;
  std::optional<uint32_t> handshakeDelayMs;  // absent: answer at once
  bool answerHandshake = true;
  uint32_t rumDelayMs = 0;
  bool failRum = false;
  bool allowUnsignedHosts = false;
  std::optional<uint64_t> eventsFileCap;  // absent: kEventsFileMaxBytes

  // Operator mode.
  std::optional<ControlCommand> control;
  std::optional<pid_t> targetPid;
  bool json = false;  // status as one JSON object

  // Parses argv[1..], or says what is wrong with the line.
  static korv::Result<ServiceOptions> parse(const std::vector<std::string>& args);
  static const char* usage();
};

// The action the service sends to a host for a command (50 or 7001; status
// sends nothing).
int32_t actionFor(ControlCommand command);
// "clear-logs" / "stop" / "status".
const char* nameOf(ControlCommand command);
std::optional<ControlCommand> controlCommandNamed(const std::string& name);

}  // namespace korv::service

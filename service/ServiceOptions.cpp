/*
 * Turns the command line into a ServiceOptions value, and maps control commands to and from their
 * names and to the numbers sent to hosts. parse walks the arguments once, left to right, offering
 * each to the operator's handlers first and to the extension's only when those decline it.
 * Handlers write straight into the one options value being built, and the first failure abandons
 * it, so a caller gets either a complete value or a message. Rules that join several options wait
 * until the walk is over.
 */
#include "ServiceOptions.h"

#include <fmt/format.h>

#include <charconv>

namespace korv::service {

// The end pointer is compared with the end of the text because from_chars stops quietly at the
// first character it cannot use: "12x" yields 12 and no error. Signs and leading spaces are
// refused, and so is a number beyond 64 bits. On false, out may already hold a value ("12x" leaves
// 12), so callers must read it only after true.
bool parseNumber(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && out <= max;
}

int32_t actionFor(ControlCommand command) {
  // 50 "clearLogs", 7001 nativeHostStop: the host's inbound actions. A
  // status question is answered by the service itself and reaches no host.
  switch (command) {
    case ControlCommand::ClearLogs:
      return 50;
    case ControlCommand::Stop:
      return 7001;
    case ControlCommand::Status:
      return 0;
  }
  // Reached only by a value outside the enumeration; having no default label lets the compiler
  // warn when a new command is missed above.
  return 0;
}

const char* nameOf(ControlCommand command) {
  switch (command) {
    case ControlCommand::ClearLogs:
      return "clear-logs";
    case ControlCommand::Stop:
      return "stop";
    case ControlCommand::Status:
      return "status";
  }
  return "?";
}

// Inverse of nameOf, matched exactly and with case; a spelling changed in one must change in the
// other.
std::optional<ControlCommand> controlCommandNamed(const std::string& name) {
  if (name == "clear-logs") return ControlCommand::ClearLogs;
  if (name == "stop") return ControlCommand::Stop;
  if (name == "status") return ControlCommand::Status;
  return std::nullopt;
}

std::string ServiceOptions::usage(const OptionExtension* extension) {
  std::string text =
      "usage: LUMOServiceController [--policy FILE] [--events FILE] [--host-group NAME]\n"
      "                             [--verbose]\n"
      "       LUMOServiceController --control clear-logs|stop|status [--pid N] [--json]\n"
      "\n"
      "--policy names the RUM policy the service answers with; --events the file\n"
      "it appends the hosts' events to; --verbose logs each request.\n"
      "\n"
      "--host-group names the group the host is installed set-group-id to (default\n"
      "korvane-rum): RUM commands and events are taken only from connections\n"
      "made with it.\n"
      "\n"
      "--control asks the running service, over its control socket (root or the\n"
      "service's user only), to clear the logs of or stop one host (--pid) or all,\n"
      "or to list the hosts it serves and its policy version (status; --json prints\n"
      "it as one JSON object).\n"
      "\n"
      "Exit status: 0 normal end; 64 bad command line; 78 unusable policy file;\n"
      "73 events file cannot be opened; 69 the sockets cannot be set up.\n"
      "With --control: 0 every addressed host said yes (status: the service\n"
      "answered); 1 some did not, none was connected, or the service refused the\n"
      "operator; 2 the service could not be reached.\n";
  if (extension) text += std::string("\n") + extension->usage;
  return text;
}

namespace {

// The operator's options that take no value; false when `a` is not one.
bool applyFlag(const std::string& a, ServiceOptions& o) {
  if (a == "--help" || a == "-h") {
    o.showHelp = true;
  } else if (a == "--verbose") {
    o.verbose = true;
  } else if (a == "--json") {
    o.json = true;
  } else {
    return false;
  }
  return true;
}

bool takesValue(const std::string& a) {
  static const char* const kValued[] = {"--policy", "--events", "--control", "--pid",
                                        "--host-group"};
  for (const char* name : kValued) {
    if (a == name) return true;
  }
  return false;
}

// The operator's option `a` (one that takesValue) with its value `v`.
korv::Result<void> applyValue(const std::string& a, const std::string& v, ServiceOptions& o) {
  using korv::Failure;
  uint64_t n = 0;
  if (a == "--policy") {
    o.policyPath = v;
  } else if (a == "--events") {
    o.eventsPath = v;
  } else if (a == "--host-group") {
    if (v.empty()) return Failure{"--host-group needs a group name"};
    o.hostGroup = v;
  } else if (a == "--control") {
    o.control = controlCommandNamed(v);
    if (!o.control) {
      return Failure{fmt::format("unknown control command '{}' (clear-logs, stop or status)", v)};
    }
  } else if (a == "--pid") {
    // pid_max is at most 2^22 on Linux.
    if (!parseNumber(v, 4'194'304, n) || n == 0) {
      return Failure{fmt::format("--pid takes a process id, not '{}'", v)};
    }
    // The bound above fits pid_t, so the cast loses nothing.
    o.targetPid = static_cast<pid_t>(n);
  }
  return {};
}

}  // namespace

korv::Result<ServiceOptions> ServiceOptions::parse(const std::vector<std::string>& args,
                                                   const OptionExtension* extension) {
  using korv::Failure;
  ServiceOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (applyFlag(a, o) || (extension && extension->applyFlag(a, o))) continue;
    const bool ours = takesValue(a);
    if (!ours && !(extension && extension->takesValue(a))) {
      return Failure{fmt::format("unknown argument '{}'", a)};
    }
    if (i + 1 >= args.size()) return Failure{fmt::format("{} needs a value", a)};
    // The next argument is taken whatever it looks like: "--policy --verbose" sets the policy path
    // to "--verbose" and leaves verbose off. Advancing i here keeps the value from being read as
    // an option itself.
    const std::string& v = args[++i];
    auto applied = ours ? applyValue(a, v, o) : extension->applyValue(a, v, o);
    if (!applied) return Failure{applied.error()};
  }
  if (extension) {
    if (auto checked = extension->check(o); !checked) return Failure{checked.error()};
  }
  // Checked after the loop so that order does not matter: --pid may stand before --control.
  if (o.targetPid && !o.control) return Failure{"--pid belongs to --control"};
  // An empty optional differs from Status, so --json without any --control is refused here too.
  if (o.json && o.control != ControlCommand::Status) {
    return Failure{"--json belongs to --control status"};
  }
  return o;
}

}  // namespace korv::service

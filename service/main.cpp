// LUMOServiceController: the reference monitoring service (see
// LUMOServiceController.h), or, with --control, the operator's command.
// Built twice: the packaged LUMOServiceController takes the operator's
// options only; LUMOServiceController-test, built with
// KORV_SERVICE_TEST_SWITCHES, takes the test switches too
// (ServiceTestSwitches.h).
//
// SIGHUP reads the policy file again (see reloadPolicy).
//
// Exit statuses: 0 normal end (SIGTERM/SIGINT); 64 bad command line;
// 78 unusable policy file; 73 events file cannot be opened; 69 the sockets
// cannot be set up. With --control: 0 every addressed host said yes, 1 some
// did not, none was connected or the service refused the operator, 2 the
// service could not be reached.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlChannel.h"
#include "EventsFile.h"
#include "LUMOServiceController.h"
#include "RumPolicy.h"
#include "ServiceLimits.h"
#include "ServiceLog.h"
#include "ServiceOptions.h"
#include "korv/BuildSettings.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/XPCLog.h"
#include "process/KRServiceLocation.h"
#ifdef KORV_SERVICE_TEST_SWITCHES
#include "ServiceTestSwitches.h"
#endif

namespace {

using korv::service::LogLevel;
using korv::service::ServiceLog;

// The options beyond the operator's that this build takes.
const korv::service::OptionExtension* buildOptions() {
#ifdef KORV_SERVICE_TEST_SWITCHES
  return &korv::service::testSwitches();
#else
  return nullptr;
#endif
}

void routeDiagnostics(bool verbose) {
  ServiceLog::setVerbose(verbose);
  ServiceLog::installBridge();
  korv::ipc::setLogHook([](korv::ipc::LogLevel level, const std::string& message) {
    ServiceLog::write(level == korv::ipc::LogLevel::Error  ? LogLevel::Error
                      : level == korv::ipc::LogLevel::Info ? LogLevel::Info
                                                           : LogLevel::Debug,
                      message);
  });
}

// The path hosts watch; running from elsewhere works but they will not see
// us. True when we run from it.
bool noteExecutablePath() {
  const char* env = std::getenv(korv::build::kServicePathEnv);
  std::string expected = env && *env ? env : korv::build::kServicePath;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && self.string() != expected) {
    ServiceLog::info("running from {}, hosts watch {}", self.string(), expected);
    return false;
  }
  return !ec;
}

// SIGHUP: reads the policy file again and hands it to the controller, whose
// connected hosts stay connected and get it with their next RUM command. A
// file that is not a usable policy is refused and the current one kept.
void reloadPolicy(const korv::service::ServiceOptions& options,
                  korv::service::LUMOServiceController& controller) {
  const korv::service::RumPolicy current = controller.policy();
  if (!options.policyPath) {
    ServiceLog::warning(
        "SIGHUP: no policy file to reload (started without --policy), keeping "
        "version {}",
        current.version);
    return;
  }
  auto loaded = korv::service::RumPolicy::fromFile(*options.policyPath);
  if (!loaded) {
    ServiceLog::error("policy reload refused, keeping version {}: {}", current.version,
                      loaded.error());
    return;
  }
  const auto changes = korv::service::policyChanges(current, *loaded);
  controller.replacePolicy(*loaded);
  ServiceLog::info("policy reloaded from {}: {}", *options.policyPath,
                   changes.empty() ? std::string("nothing changed")
                                   : fmt::format("{}", fmt::join(changes, "; ")));
  if (loaded->allowedExtensions.empty() && !current.allowedExtensions.empty()) {
    ServiceLog::warning("no extension is allowed: hosts will answer nobody");
  }
}

// Raises the soft descriptor limit to what `connections` need (the usual
// soft limit, 1024, is below it once the total passes about 480): up to the
// hard limit, which an unprivileged process may do. Under the unit the
// resource system calls are filtered out and LimitNOFILE= sets the limit
// before the start; either way a limit still too low is said once here,
// not as refused accepts later.
void ensureDescriptors(size_t connections) {
  const rlim_t needed = korv::service::descriptorsFor(connections);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
  if (wanted > limit.rlim_cur) {
    rlimit raised{wanted, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = wanted;
  }
  if (limit.rlim_cur < needed) {
    ServiceLog::warning(
        "descriptor limit {} is below the {} that {} connections need: connections past about "
        "{} will be refused (raise LimitNOFILE)",
        limit.rlim_cur, needed, connections,
        limit.rlim_cur > korv::service::kReservedDescriptors
            ? (limit.rlim_cur - korv::service::kReservedDescriptors) /
                  korv::service::kDescriptorsPerConnection
            : 0);
  }
}

int runControl(const korv::service::ServiceOptions& options) {
  auto servicePath = korv::ipc::Connection::socketPathForServiceName(korv::service::kServiceName);
  if (!servicePath) {
    std::fprintf(stderr, "the service socket directory gives no valid socket path\n");
    return 2;
  }
  std::string out;
  int status = korv::service::runControlClient(
      korv::service::controlSocketPath(*servicePath), {*options.control, options.targetPid}, out,
      options.json ? korv::service::ReplyForm::Json : korv::service::ReplyForm::Text);
  std::fputs(out.c_str(), status == 2 ? stderr : stdout);
  return status;
}

// Signals are taken by sigwait on the main thread only: they are blocked
// before any thread starts so that every thread inherits the mask. SIGTERM
// and SIGINT stop the service; SIGHUP reloads the policy.
sigset_t blockServiceSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The policy of --policy (without it, one that allows nothing), or nullopt
// once the reason it cannot be used is logged.
std::optional<korv::service::RumPolicy> startingPolicy(
    const korv::service::ServiceOptions& options) {
  korv::service::RumPolicy policy;
  if (options.policyPath) {
    auto loaded = korv::service::RumPolicy::fromFile(*options.policyPath);
    if (!loaded) {
      ServiceLog::error("policy: {}", loaded.error());
      return std::nullopt;
    }
    policy = *loaded;
  }
  if (policy.allowedExtensions.empty()) {
    ServiceLog::warning("no extension is allowed: hosts will answer nobody");
  }
  return policy;
}

// The events file, open at --events (without it, closed: events are only
// logged), or nullptr once the reason it cannot be opened is logged.
std::shared_ptr<korv::service::EventsFile> openEvents(
    const korv::service::ServiceOptions& options) {
  auto events = std::make_shared<korv::service::EventsFile>(
      options.eventsFileCap.value_or(korv::service::kEventsFileMaxBytes));
  if (options.eventsPath) {
    if (auto opened = events->open(*options.eventsPath); !opened) {
      ServiceLog::error("{}", opened.error());
      return nullptr;
    }
  }
  return events;
}

// Serves hosts until SIGTERM or SIGINT, reloading the policy on SIGHUP, and
// ends the process; returns only when the sockets cannot be set up.
int serve(const korv::service::ServiceOptions& options, const korv::service::RumPolicy& policy,
          std::shared_ptr<korv::service::EventsFile> events, const sigset_t& signals) {
  const bool watched = noteExecutablePath();
  ensureDescriptors(options.maxConnections.value_or(korv::service::kMaxConnections));

  auto controller =
      std::make_shared<korv::service::LUMOServiceController>(options, policy, std::move(events));
  if (auto started = controller->start(); !started) {
    ServiceLog::error("{}", started.error());
    return 69;
  }
  // Hosts cannot read root's executable: they find us by our pid file, in
  // the runtime directory the listener has made by now.
  if (watched) {
    if (auto written = KRServiceLocation::writePidFile(); !written) {
      ServiceLog::error("pid file: {}", written.error());
    }
  }
  ServiceLog::info("ready, policy version {}, {} allowed extension(s)", policy.version,
                   policy.allowedExtensions.size());

  int signalNumber = 0;
  for (;;) {
    if (sigwait(&signals, &signalNumber) != 0) continue;
    if (signalNumber != SIGHUP) break;
    reloadPolicy(options, *controller);
  }
  ServiceLog::info("signal {}: stopping", signalNumber);
  controller->stop();
  KRServiceLocation::removePidFile();
  // Worker threads (connection queues, the global queue) may still run;
  // leave without running static destructors under their feet. Nothing is
  // buffered: every event line was written with write(2).
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stopSignals = blockServiceSignals();
  // A host that vanishes mid-reply must cost a write error, not the service.
  signal(SIGPIPE, SIG_IGN);

  auto options = korv::service::ServiceOptions::parse(
      std::vector<std::string>(argv + 1, argv + argc), buildOptions());
  if (!options) {
    // A unit with bad options in /etc/default shows this in the journal:
    // as an error there.
    std::fprintf(stderr, "%sLUMOServiceController: %s\n%s", ServiceLog::linePrefix(LogLevel::Error),
                 options.error().c_str(),
                 korv::service::ServiceOptions::usage(buildOptions()).c_str());
    return 64;
  }
  if (options->showHelp) {
    std::fputs(korv::service::ServiceOptions::usage(buildOptions()).c_str(), stdout);
    return 0;
  }
  routeDiagnostics(options->verbose);
  if (options->control) return runControl(*options);

  const auto policy = startingPolicy(*options);
  if (!policy) return 78;
  auto events = openEvents(*options);
  if (!events) return 73;
  return serve(*options, *policy, std::move(events), stopSignals);
}

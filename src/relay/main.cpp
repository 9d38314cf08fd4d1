// Entry point of the native-messaging host. A browser starts it with the
// extension's origin as the first argument and the channel on standard
// input and output. It sets up logging, refuses root and argument-less
// starts, hands the origin to the relay and runs the relay loop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <exception>

#include <Poco/Exception.h>

#include "logging/KLogger.h"
#include "logging/KRFoundationLogger.h"
#include "platform/bundle/MainBundle.h"
#include "platform/foundation/FileHandle.h"
#include "platform/security/GroupPrivilege.h"
#include "relay/KLUMONativeService.h"
#include "relay/KLUMOUtils.h"
#include "utils/LoggingHooks.h"

namespace {

// How long the exit event may take: on an open connection it takes
// milliseconds; a service that does not answer must not keep the host.
constexpr std::chrono::seconds kExitEventGrace{1};

// Once the relay ran, other threads may still log; the relay's way of
// ending the process closes the log and ends without static destructors.
[[noreturn]] void endProcess(int status) {
  KLUMONativeService::terminateProcess(status);
}

// A starter may leave descriptor 0, 1 or 2 closed. The next file opened
// would take that number: the log on 0 is read as frames, on 1 it takes the
// frames, on 2 the echo writes the log into itself. Each closed one is
// pointed at /dev/null first (read-only for input, write-only for output).
// Where /dev/null cannot be opened, the root directory holds the number
// instead: reads and writes on it fail, which the channel reports.
void occupyClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    korv::foundation::FileHandle filler(
        ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    if (!filler) filler.reset(::open("/", O_RDONLY | O_DIRECTORY));
    if (!filler) continue;
    // The lowest free number is taken, so `filler` is `fd` unless a lower
    // one was closed and could not be filled either; that one stays open
    // for the rest of the process as the standard descriptor it fills.
    if (filler.get() == fd) {
      static_cast<void>(filler.release());
    } else {
      ::dup2(filler.get(), fd);
    }
  }
}

// The host's log files, named after the browser that started it (each
// record goes to the system log and standard error too), and the event
// logger.
void startLogging() {
  const std::string logsPath = KLUMOUtils::sharedInstance().logsPath();
  if (!logsPath.empty()) {
    const std::string parentPath = KLUMOUtils::executablePathOfProcess(::getppid());
    KLogger& logger = KLogger::getInstance();
    // keepStdStreams: standard input and output carry the channel.
    logger.init(KLUMOUtils::logFilePrefixForParent(parentPath), logsPath, "", true);
    logger.setMaxCompositeSize(15);  // 15 MB for all of the host's log files
    logger.mirrorToSystemLog = true;
    logger.setConsoleEcho(true);
    KRLOG_DBG("KLumoApplication native app parent: %s", parentPath);
  }
  KPlatformLogger::initializeEventLogger();
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before any file is opened.
  occupyClosedStandardDescriptors();
  // Installed set-group-id (root:korvane-rum, mode 2755, the group the
  // service admits), the host keeps that group only as its saved group and
  // takes it again only while it connects to the service. As its effective
  // group, which is also its file-system group, it would make the kernel
  // refuse the host its own parent's /proc/<pid>/exe (the browser runs in
  // the user's group) and give the user's log files that group.
  const auto groupDropped = korv::security::dropEffectiveGroup();
  // Before anything can print: the frames get their own descriptor and
  // descriptor 1 points at standard error from here on.
  KLUMONativeService::protectStandardOutput();
  // A browser that closed its end must show up as a failed write, which the
  // channel logs, not as a signal that kills the host.
  ::signal(SIGPIPE, SIG_IGN);

  try {
    startLogging();
    const std::string version =
        korv::bundle::MainBundle::infoString("CFBundleShortVersionString").value_or("");
    KRLOG_INF("KLumoApplication started with version: %s", version);
    if (!groupDropped) KRLOG_ERR("[main] %s", groupDropped.error());

    if (::getuid() == 0) {
      KRLOG_DBG("Service return code:  %d", 2);
      KLogger::getInstance().destroy();
      return -1;
    }
    if (argc < 2) {
      KRLOG_DBG("Calls with less arguments : %d", 1);
      KLogger::getInstance().destroy();
      return -2;
    }

    auto relay = KLUMONativeService::sharedInstance();
    relay->setCallerId(std::string(argv[1]));
    // 24 characters: "Starting native app", a blank, the tag, a blank.
    std::fputs("Starting native app RUM \n", stderr);
    std::fflush(stderr);
    relay->run();
    // A stop command, a refused second host or the fifth failure ends the
    // process from another thread with status 1; the loop may have ended
    // because of it before that thread got there. End with its status.
    if (const int pending = relay->pendingExitStatus(); pending >= 0) endProcess(pending);
    // The events raised on the way out (the exit event above all) are sent
    // from the global queue; give them a moment to reach the service.
    relay->waitForOutstandingEvents(kExitEventGrace);
    if (const int pending = relay->pendingExitStatus(); pending >= 0) endProcess(pending);

    KRLOG_DBG("Service return code: %d", 0);
    endProcess(0);
  } catch (const Poco::Exception& e) {
    KRLOG_ERR("[main] Failed to initialize: %s", e.displayText());
  } catch (const std::exception& e) {
    KRLOG_ERR("[main] Error occurred: %s", e.what());
  }
  endProcess(0);
}

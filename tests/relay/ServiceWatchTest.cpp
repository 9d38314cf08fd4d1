// The service watch on real processes: the "service" is a copy of a small
// program started by the test as root, named by a pid file in a runtime
// directory of the test's own (KORV_SERVICE_RUNTIME_DIR), and its exit is
// seen through the real exit monitor.
#include <gtest/gtest.h>

#include <grp.h>
#include <linux/sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/dispatch/Dispatch.h"
#include "platform/security/AuditToken.h"
#include "process/KRProcessExitMonitor.h"
#include "process/KRServiceLocation.h"
#include "relay/KLUMOUtils.h"
#include "relay/RelayFixtures.h"
#include "support/SigningFixtures.h"

namespace {

using namespace korv::test;
using namespace std::chrono_literals;

class ServiceWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::instance().clear();
    dir_.giveToTestUser();
    servicePath_ = korv::test::copyExecutable(dir_.path(), "LUMOServiceController");
    ::setenv("KORV_SERVICE_PATH", servicePath_.c_str(), 1);
    ::chmod(runtime_.path().c_str(), 0755);
    ::setenv("KORV_SERVICE_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KORV_SERVICE_PATH");
    ::unsetenv("KORV_SERVICE_RUNTIME_DIR");
  }

  std::unique_ptr<korv::test::Child> startService(const std::string& path,
                                                  const std::string& seconds, bool asRoot = false) {
    korv::test::SpawnOptions options;
    options.args = {seconds};
    options.env = korv::test::baseEnvironment(dir_.path());
    options.dropPrivileges = !asRoot;
    auto child = std::make_unique<korv::test::Child>(path, options);
    EXPECT_TRUE(korv::test::waitForExec(child->pid(), path));
    return child;
  }

  // What the service writes: "<pid> <start time>\n".
  std::string pidFile() const { return runtime_.path() + "/" + KRServiceLocation::kPidFileName; }
  void writePidFile(pid_t pid, std::optional<uint64_t> start = std::nullopt) {
    if (!start) start = korv::security::processStartTime(pid);
    ASSERT_TRUE(start);
    korv::test::writeFile(pidFile(), std::to_string(pid) + " " + std::to_string(*start) + "\n",
                          0644);
  }

  korv::test::TempDir dir_;
  korv::test::TempDir runtime_;
  std::string servicePath_;
};

TEST_F(ServiceWatchTest, NoServiceRunsTheBlockAtOnce) {
  auto utils = KLUMOUtils::create();
  int calls = 0;
  EXPECT_FALSE(utils->startORQMonitoring([&] { ++calls; }));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(utils->orqExitMonitor->isMonitoring());
  EXPECT_TRUE(LogCapture::instance().has("TMS:: ORQ not exited", DBG));
  EXPECT_TRUE(LogCapture::instance().has("ProcessIDsForPath Path: " + servicePath_, DBG));
}

// Found by path: what this user can see of processes running from a path.
TEST_F(ServiceWatchTest, ProcessIDsForPathFindsEveryCopyInListOrder) {
  auto first = startService(servicePath_, "30");
  auto second = startService(servicePath_, "30");
  // A program from a path that only begins with the service's is not it.
  auto longer =
      startService(korv::test::copyExecutable(dir_.path(), "LUMOServiceController2"), "30");
  auto utils = KLUMOUtils::create();
  std::vector<pid_t> expected{first->pid(), second->pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(utils->processIDsForPath(servicePath_), expected);
  EXPECT_TRUE(utils->processIDsForPath("").empty());
}

// The watch takes the process the pid file names, and nothing else running
// from the service's path.
TEST_F(ServiceWatchTest, WatchesTheProcessThePidFileNamesUntilItExits) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs root to run the service as root";
  auto other = startService(servicePath_, "30", true);
  auto watched = startService(servicePath_, "30", true);
  writePidFile(watched->pid());
  auto utils = KLUMOUtils::create();

  std::atomic<int> calls{0};
  std::atomic<bool> onMonitorQueue{false};
  EXPECT_TRUE(utils->startORQMonitoring([&] {
    onMonitorQueue = utils->orqExitMonitor->queue()->isCurrent();
    ++calls;
  }));
  EXPECT_TRUE(LogCapture::instance().has(
      "ProcessIDsForPath Path: " + servicePath_ + ", PID: " + std::to_string(watched->pid()), DBG));
  EXPECT_TRUE(LogCapture::instance().has(
      "TMS:: Start ORQ monitoring for PID: " + std::to_string(watched->pid()), DBG));

  other->kill(SIGKILL);
  other->wait(5s);
  // A source that watched the dead process would count as work until its
  // completion had run.
  ASSERT_TRUE(korv::dispatch::testing::waitUntilIdle(10s));
  EXPECT_EQ(calls.load(), 0);

  watched->kill(SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(onMonitorQueue.load());
  ASSERT_TRUE(korv::dispatch::testing::waitUntilIdle(10s));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(utils->orqExitMonitor->isMonitoring());  // the completion stopped the watch
  EXPECT_TRUE(LogCapture::instance().has("TMS:: ORQ has exited", DBG));
  EXPECT_TRUE(LogCapture::instance().has("TMS:: Stop tray monitoring", INF));
}

// A pid file anybody but root could have written, or one that names no
// root process as it was recorded, names no service.
TEST_F(ServiceWatchTest, PidFilesThatRootDoesNotVouchForAreRefused) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs root to own the pid file";
  auto root = startService(servicePath_, "30", true);
  auto user = startService(servicePath_, "30");
  pid_t gone = 0;
  {
    auto exited = startService(servicePath_, "30", true);
    gone = exited->pid();
  }
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* why;
  };
  const uint64_t start = *korv::security::processStartTime(root->pid());
  const std::vector<Case> cases{
      {"another user's file",
       [&] {
         writePidFile(root->pid());
         ASSERT_EQ(::chown(pidFile().c_str(), korv::test::testUid(), 0), 0);
       },
       "is not root's alone"},
      {"a file others may write",
       [&] {
         writePidFile(root->pid());
         ::chmod(pidFile().c_str(), 0666);
       },
       "is writable by others"},
      {"a folder others may write",
       [&] {
         writePidFile(root->pid());
         ::chmod(runtime_.path().c_str(), 0777);
       },
       "is writable by others"},
      {"a process of another user", [&] { writePidFile(user->pid()); }, "does not run as root"},
      {"an earlier process with that pid", [&] { writePidFile(root->pid(), start + 1); },
       "no longer running"},
      {"a process that exited", [&] { writePidFile(gone, 12345); }, "no longer running"},
      {"not a pid line",
       [&] { korv::test::writeFile(pidFile(), std::to_string(root->pid()) + "\n", 0644); },
       "is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::instance().clear();
    ::chmod(runtime_.path().c_str(), 0755);
    ::unlink(pidFile().c_str());
    c.prepare();
    auto utils = KLUMOUtils::create();
    int calls = 0;
    EXPECT_FALSE(utils->startORQMonitoring([&] { ++calls; }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(LogCapture::instance().has("TMS:: ORQ not exited", DBG));
    auto pid = KRServiceLocation::servicePid();
    ASSERT_FALSE(pid);
    EXPECT_NE(pid.error().find(c.why), std::string::npos) << pid.error();
  }
  ::chmod(runtime_.path().c_str(), 0755);
}

// What the service writes is what the host accepts.
TEST_F(ServiceWatchTest, ThePidFileTheServiceWritesNamesIt) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs root to own the pid file";
  auto written = KRServiceLocation::writePidFile();
  ASSERT_TRUE(written) << written.error();
  auto pid = KRServiceLocation::servicePid();
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(*pid, ::getpid());
  KRServiceLocation::removePidFile();
  EXPECT_FALSE(KRServiceLocation::servicePid());
}

// A process of the test user that gets the very pid `pid` (clone3 with
// set_tid, which root may ask for): another user's process taking the pid a
// service had. Its pid, or -1 when the kernel would not give that pid.
pid_t userProcessAtPid(pid_t pid) {
  const uid_t uid = korv::test::testUid();
  const gid_t gid = korv::test::testGid();
  pid_t wanted = pid;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(&wanted);
  args.set_tid_size = 1;
  const long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(126);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  return static_cast<pid_t>(child);
}

// The service dies and another user's process takes its pid at the worst
// moments: after the host pinned the service but before it checked it, and
// after it checked it but before the watch starts. The order is the test's,
// not the scheduler's. The first is refused; in the second the watch still
// holds the service that was checked and reports its exit. The process that
// took the pid is never watched.
TEST_F(ServiceWatchTest, APidTakenBetweenCheckAndWatchIsNeverWatched) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs root to choose a pid";
  std::vector<pid_t> takers;
  // Kills the service, reaps it and gives its pid to a user's process.
  auto replace = [&](std::unique_ptr<korv::test::Child>& service) {
    const pid_t pid = service->pid();
    service->kill(SIGKILL);
    ASSERT_TRUE(service->wait(10s));
    const pid_t taker = userProcessAtPid(pid);
    ASSERT_EQ(taker, pid) << "the pid was taken by another process first; the case proves nothing";
    takers.push_back(taker);
  };

  // Pinned, then replaced, then checked: the check sees the taker.
  {
    auto service = startService(servicePath_, "30", true);
    writePidFile(service->pid());
    auto pinned =
        KRServiceLocation::pinServiceFromFile(pidFile(), [&](pid_t) { replace(service); });
    ASSERT_FALSE(pinned) << "pinned the process that took the service's pid";
    EXPECT_NE(pinned.error().find("no longer running"), std::string::npos) << pinned.error();
  }
  // Checked, then replaced, then watched: the watch holds what was checked.
  {
    auto service = startService(servicePath_, "30", true);
    writePidFile(service->pid());
    auto pinned = KRServiceLocation::pinServiceFromFile(pidFile());
    ASSERT_TRUE(pinned) << pinned.error();
    replace(service);
    KRProcessExitMonitor monitor;
    korv::dispatch::Semaphore exited;
    monitor.startMonitoringFor(std::move(*pinned), [&] { exited.signal(); });
    EXPECT_TRUE(exited.wait(10s)) << "the watch follows the process that took the pid";
    monitor.stopMonitoring();
  }
  for (const pid_t taker : takers) {
    ::kill(taker, SIGKILL);
    ::waitpid(taker, nullptr, 0);
  }
}

}  // namespace

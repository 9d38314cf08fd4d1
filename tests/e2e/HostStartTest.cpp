// The real host binary started the way a browser starts it, as an
// unprivileged user: exit statuses, the banner, the log file named after the
// parent, the caller's identifier, and no file logging without a home.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace korv::test;
using namespace std::chrono_literals;

const std::string kBanner = "Starting native app RUM \n";
const std::string kId = "abcdefghijklmnopabcdefghijklmnop";

struct HostRun {
  int status = -1000;
  std::string out, err;
};

HostRun runHost(const std::string& program, const SpawnOptions& options) {
  Child child(program, options);
  child.closeStdin();
  HostRun run;
  run.out = child.drainStdout(20s);
  run.err = child.drainStderr(20s);
  run.status = child.wait(20s).value_or(-1000);
  return run;
}

// The log files the host wrote under `home`.
std::vector<fs::path> logFiles(const std::string& home) {
  std::vector<fs::path> files;
  const fs::path dir = fs::path(home) / ".local/share/com.korvane.korvane";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) files.push_back(e.path());
  return files;
}

TEST(HostStartTest, RootIsRefusedBeforeTheArgumentCheck) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to start the host as root";
  TempDir home;
  SpawnOptions options;
  options.env = baseEnvironment(home.path());
  options.dropPrivileges = false;
  HostRun run = runHost(KORV_HOST_BINARY, options);  // no argument either
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.find(kBanner), std::string::npos);
  EXPECT_NE(run.err.find("Service return code:  2"), std::string::npos) << run.err;
}

TEST(HostStartTest, NoArgumentExits254WithoutTheBanner) {
  TempDir home;
  home.giveToTestUser();
  SpawnOptions options;
  options.env = baseEnvironment(home.path());
  HostRun run = runHost(KORV_HOST_BINARY, options);
  EXPECT_EQ(run.status, 254);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.find(kBanner), std::string::npos);
  EXPECT_NE(run.err.find("Calls with less arguments : 1"), std::string::npos) << run.err;
}

// The host started by a launcher (a copy of the shell that waits for it),
// so the launcher's path is the parent's executable path.
HostRun runUnderLauncher(const std::string& launcherDir, const std::string& home,
                         const std::string& origin) {
  fs::create_directories(launcherDir);
  ::chmod(launcherDir.c_str(), 0755);
  const std::string launcher = launcherDir + "/launcher";
  fs::copy_file("/bin/sh", launcher, fs::copy_options::overwrite_existing);
  ::chmod(launcher.c_str(), 0755);
  SpawnOptions options;
  options.env = baseEnvironment(home);
  // "; exit" keeps the shell from replacing itself with the host.
  options.args = {"-c", "\"$0\" \"$@\"; exit $?", KORV_HOST_BINARY, origin};
  return runHost(launcher, options);
}

TEST(HostStartTest, LogFilePrefixFollowsTheParentAndTheCallerIsParsed) {
  struct Case {
    const char* name;
    std::string launcherSubdir;
    std::string origin;
    std::string prefix;
    std::string callerLine;
  };
  const std::vector<Case> cases = {
      {"inside a Google Chrome bundle", "Google Chrome.app/Contents/MacOS",
       "chrome-extension://" + kId + "/", "KRANative_chrome_",
       "KRumApp::setCallerID, currentExtensionID: " + kId},
      {"any other parent", "Microsoft Edge.app/Contents/MacOS", "chrome-extension://" + kId,
       "KRANative_edge_", "KRumApp::setCallerID, uanble to parse the caller extensionID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string home = tmp.path() + "/home";
    fs::create_directories(home);
    ::chmod(home.c_str(), 0755);
    if (runningAsRoot()) {
      ASSERT_EQ(::chown(home.c_str(), testUid(), testGid()), 0);
    }
    const std::string launcherDir = tmp.path() + "/" + c.launcherSubdir;
    HostRun run = runUnderLauncher(launcherDir, home, c.origin);
    EXPECT_EQ(run.status, 0) << run.err;
    // Standard output carries frames only, and this run answers none.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(kBanner), std::string::npos) << run.err;

    auto files = logFiles(home);
    ASSERT_EQ(files.size(), 1u) << run.err;
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << name;
    const std::string log = readFile(files[0].string());
    EXPECT_NE(log.find("KLumoApplication native app parent: " + launcherDir + "/launcher"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.callerLine), std::string::npos) << log;
    EXPECT_NE(log.find("KLumoApplication started with version: "), std::string::npos);
    EXPECT_NE(log.find("Service return code: 0"), std::string::npos);
  }
}

TEST(HostStartTest, WithoutAHomeNothingIsLoggedToFiles) {
  TempDir cwd;
  cwd.giveToTestUser();
  SpawnOptions options;
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.workingDirectory = cwd.path();
  options.args = {"chrome-extension://" + kId + "/"};
  HostRun run = runHost(KORV_HOST_BINARY, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(kBanner), std::string::npos);
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  // Without a logger only error records reach standard error; debug lines
  // such as the parent line do not.
  EXPECT_EQ(run.err.find("native app parent"), std::string::npos) << run.err;
}

}  // namespace

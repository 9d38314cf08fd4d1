// KRSystemUtilsMac::getPidPathWithPid on real processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/libproc/Libproc.h"
#include "process/KRSystemUtilsMac.h"
#include "support/SigningFixtures.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

// Looks up the executable paths of the test itself, of pids that name no process, and of spawned
// copies whose paths are known, including a child that has ended. A look-up without a result gives
// an empty string. The second test sets the length limit against what proc_pidpath itself returns.
TEST(SystemUtilsTest, PathsOfProcesses) {
  EXPECT_EQ(KRSystemUtilsMac::getPidPathWithPid(::getpid()), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(KRSystemUtilsMac::getPidPathWithPid(-1), "");
  EXPECT_EQ(KRSystemUtilsMac::getPidPathWithPid(0), "");

  korv::test::TempDir dir;
  dir.giveToTestUser();
  const std::string exe = korv::test::copyExecutable(dir.path(), "app");
  korv::test::SpawnOptions options;
  options.args = {"30"};
  pid_t pid;
  {
    korv::test::Child child(exe, options);
    pid = child.pid();
    ASSERT_TRUE(korv::test::waitForExec(pid, exe));
    EXPECT_EQ(KRSystemUtilsMac::getPidPathWithPid(pid), exe);
  }  // killed and reaped
  EXPECT_EQ(KRSystemUtilsMac::getPidPathWithPid(pid), "");
}

// The lookup has room for 1024 bytes with the terminating NUL, less than
// the system allows: a longer path is no path.
TEST(SystemUtilsTest, PathThatDoesNotFit1024Bytes) {
  korv::test::TempDir dir;
  dir.giveToTestUser();
  // 1023 bytes and the NUL just fill 1024; one byte more does not fit.
  for (size_t fill : {1023u, 1024u}) {
    SCOPED_TRACE(fill);
    std::string sub = dir.path() + "/" + std::to_string(fill);
    const std::string name = "app";
    // Components of 200 characters until the whole path is `fill` bytes.
    std::string path = sub;
    while (path.size() + 1 + 200 + 1 + name.size() < fill) path += "/" + std::string(200, 'd');
    // Fills the rest, leaving room for two slashes and the name. With path at 900 bytes and fill
    // 1023 this adds 118 letters: 900 + 1 + 118 + 1 + 3 = 1023.
    path += "/" + std::string(fill - path.size() - 2 - name.size(), 'e');
    fs::create_directories(path);
    // Opens each created level to the test user, whatever the umask left.
    for (fs::path p = path; p.string().size() > dir.path().size(); p = p.parent_path()) {
      ::chmod(p.c_str(), 0755);
    }
    const std::string exe = korv::test::copyExecutable(path, name);
    ASSERT_EQ(exe.size(), fill);
    korv::test::SpawnOptions options;
    options.args = {"30"};
    korv::test::Child child(exe, options);
    ASSERT_TRUE(korv::test::waitForExec(child.pid(), exe));
    EXPECT_EQ(KRSystemUtilsMac::getPidPathWithPid(child.pid()), fill < 1024 ? exe : "");
    // The larger buffer finds both paths, so the empty answer for 1024 bytes comes from the
    // look-up's own limit and not from the process.
    char buffer[PROC_PIDPATHINFO_MAXSIZE];
    EXPECT_EQ(proc_pidpath(child.pid(), buffer, sizeof buffer), static_cast<int>(fill));
  }
}

// The libproc stand-in on real processes.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/libproc/Libproc.h"
#include "support/SigningFixtures.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// A failed lookup comes back as "", so the tests can compare a path and a failure in the same way.
std::string pidPath(int pid) {
  char buffer[PROC_PIDPATHINFO_MAXSIZE];
  int n = proc_pidpath(pid, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// The argument is the number of seconds /bin/sleep waits, so a child left behind ends by itself.
// Pass false to keep the child running as the test's own user.
korv::test::SpawnOptions sleeper(bool drop = true) {
  korv::test::SpawnOptions options;
  options.args = {"60"};
  options.dropPrivileges = drop;
  return options;
}

TEST(LibprocTest, PidPath) {
  EXPECT_EQ(pidPath(::getpid()), fs::read_symlink("/proc/self/exe").string());
  char buffer[PROC_PIDPATHINFO_MAXSIZE];
  EXPECT_EQ(proc_pidpath(-5, buffer, sizeof buffer), 0);

  // The returned length excludes the NUL; a buffer without room for it fails.
  const std::string self = pidPath(::getpid());
  char small[PROC_PIDPATHINFO_MAXSIZE];
  EXPECT_EQ(proc_pidpath(::getpid(), small, static_cast<uint32_t>(self.size())), 0);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(proc_pidpath(::getpid(), small, static_cast<uint32_t>(self.size() + 1)),
            static_cast<int>(self.size()));
}

TEST(LibprocTest, ReplacedExecutableLosesTheDeletedSuffix) {
  korv::test::TempDir dir;
  dir.giveToTestUser();
  const std::string exe = korv::test::copyExecutable(dir.path(), "app");
  korv::test::Child child(exe, sleeper());
  // Until the exec has happened, the child's link still names the test program rather than the
  // copy.
  ASSERT_TRUE(korv::test::waitForExec(child.pid(), exe));
  fs::remove(exe);
  // Checks that the kernel really added the suffix, without which the next expectation would prove
  // nothing about removing it.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe").string(),
            exe + " (deleted)");
  EXPECT_EQ(pidPath(child.pid()), exe);
  pid_t pid = child.pid();
  child.kill(SIGKILL);
  ASSERT_TRUE(child.wait(std::chrono::seconds(10)));
  EXPECT_EQ(pidPath(pid), "");
}

TEST(LibprocTest, ListPids) {
  korv::test::Child child("/bin/sleep", sleeper());
  // With no buffer the call returns a size in bytes, not a count: 1200 bytes means 300 pids of 4
  // bytes, and the vector then gets 364 entries.
  int needed = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  ASSERT_GT(needed, 0);
  // Room for processes started meanwhile.
  std::vector<int> pids(static_cast<size_t>(needed) / sizeof(int) + 64);
  int bytes =
      proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(int)));
  ASSERT_GT(bytes, 0);
  // Drops the unused tail, so the searches below see only entries the call filled in.
  pids.resize(static_cast<size_t>(bytes) / sizeof(int));
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());
  // A small buffer is filled as far as it goes.
  int two[2];
  // The test and its sleeping child are both alive, so there are always at least two pids to fill
  // the buffer.
  EXPECT_EQ(proc_listpids(PROC_ALL_PIDS, 0, two, sizeof two), static_cast<int>(sizeof two));
  EXPECT_EQ(proc_listpids(99, 0, two, sizeof two), -1);
}

// What an unprivileged process learns about root's processes: nothing. Linux
// hides the executable link, and the first argument (absolute or not) is
// whatever the starter chose, so it is never taken for the path.
TEST(LibprocTest, RootProcessSeenByAnUnprivilegedOne) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs root to own the watched process";
  korv::test::TempDir dir;
  dir.giveToTestUser();
  const std::string exe = korv::test::copyExecutable(dir.path(), "service");
  korv::test::Child absolute(exe, sleeper(false));
  auto relativeOptions = sleeper(false);
  relativeOptions.argv0 = "service";
  korv::test::Child relative(exe, relativeOptions);
  ASSERT_TRUE(korv::test::waitForExec(absolute.pid(), exe));
  ASSERT_TRUE(korv::test::waitForExec(relative.pid(), exe));

  struct Case {
    pid_t pid;
    std::string expected;
  };
  for (const Case& c : {Case{absolute.pid(), ""}, Case{relative.pid(), ""}}) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The ids are dropped in a forked process because the test must stay root for the next case.
    // The path returns through the pipe, and the exit status tells which step failed.
    pid_t asker = ::fork();
    if (asker == 0) {
      ::close(out[0]);
      // Groups go first and the user last: once the user id is no longer root's, the process may
      // not change its groups. Setting the saved ids too leaves no way back to root.
      if (::setgroups(0, nullptr) != 0 ||
          ::setresgid(korv::test::testGid(), korv::test::testGid(), korv::test::testGid()) != 0 ||
          ::setresuid(korv::test::testUid(), korv::test::testUid(), korv::test::testUid()) != 0) {
        // _exit skips the exit handlers and buffered output inherited from the test process.
        _exit(3);
      }
      char buffer[PROC_PIDPATHINFO_MAXSIZE];
      // The link itself must really be hidden, or this proves nothing.
      char link[PROC_PIDPATHINFO_MAXSIZE];
      std::string proc = "/proc/" + std::to_string(c.pid) + "/exe";
      // Only EACCES will do: another error, such as ENOENT for a process that has gone, would also
      // give an empty answer.
      if (::readlink(proc.c_str(), link, sizeof link) >= 0 || errno != EACCES) _exit(4);
      int n = proc_pidpath(c.pid, buffer, sizeof buffer);
      if (n > 0 && ::write(out[1], buffer, static_cast<size_t>(n)) != n) _exit(5);
      _exit(0);
    }
    ::close(out[1]);
    std::string answer;
    char chunk[512];
    ssize_t n;
    // Reading ends when every write end is closed, so the parent must close its own copy first or
    // it would wait forever.
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0)
      answer.append(chunk, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(asker, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Checked before the answer, since an asker that failed early also sends nothing and would
    // look like the expected "".
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(answer, c.expected);
  }
}

}  // namespace

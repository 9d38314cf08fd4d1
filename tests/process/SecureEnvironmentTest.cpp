// The variables that move the service's locations steer trust, so a host
// installed set-group-id ignores them (glibc's secure mode) and uses the
// built-in locations; run plainly, it takes them. Checked on a real
// set-group-id copy of a small program, run as the unprivileged test user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "korv/BuildSettings.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

TEST(SecureEnvironmentTest, SetGroupIdProgramIgnoresTheLocationVariables) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "needs root to make a set-group-id program";
  korv::test::TempDir dir;
  const std::string given = dir.path() + "/given";
  const std::string defaults = std::string(korv::build::kServiceSocketDir) + "/probe\n" +
                               korv::build::kServiceSocketDir + "\n" + korv::build::kServicePath +
                               "\n";
  const std::string fromEnvironment =
      given + "/socket/probe\n" + given + "/runtime\n" + given + "/service\n";
  struct Case {
    const char* name;
    mode_t mode;
    std::string expected;
  };
  for (const Case& c :
       {Case{"plain", 0755, fromEnvironment}, Case{"set-group-id", 02755, defaults}}) {
    SCOPED_TRACE(c.name);
    const std::string probe = dir.path() + "/probe-" + c.name;
    std::filesystem::copy_file(KORV_PROBE_BINARY, probe);
    // A group the test user is not in (root's): running it changes the
    // effective group, which puts the C library in secure mode.
    ASSERT_EQ(::chown(probe.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(probe.c_str(), c.mode), 0);
    korv::test::SpawnOptions options;
    options.env = korv::test::baseEnvironment(dir.path());
    options.env["KORV_SERVICE_SOCKET_DIR"] = given + "/socket";
    options.env["KORV_SERVICE_RUNTIME_DIR"] = given + "/runtime";
    options.env["KORV_SERVICE_PATH"] = given + "/service";
    korv::test::Child child(probe, options);
    EXPECT_EQ(child.drainStdout(10s), c.expected);
    EXPECT_EQ(child.wait(10s), 0);
  }
}

}  // namespace

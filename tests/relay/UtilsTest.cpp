// KLUMOUtils: the log directory and the log-file prefix named after the
// parent browser.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relay/KLUMOUtils.h"

namespace {

// Edge is the fallback, so even an empty path gets its prefix. The Chrome rows show that "Google
// Chrome" may sit in a directory name, while the lower-case "/usr/bin/google chrome" and the
// longer "/opt/google/chromeX/" do not match.
TEST(UtilsTest, LogFilePrefixForParentTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "KRANative_chrome"},
      {"/x/Google Chrome Beta/helper", "KRANative_chrome"},
      {"/opt/google/chrome/chrome", "KRANative_chrome"},
      {"/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge", "KRANative_edge"},
      {"/usr/bin/google chrome", "KRANative_edge"},
      {"/opt/google/chromeX/chrome", "KRANative_edge"},
      {"/bin/bash", "KRANative_edge"},
      {"", "KRANative_edge"},
  };
  for (const auto& [path, prefix] : cases) {
    EXPECT_EQ(KLUMOUtils::logFilePrefixForParent(path), prefix) << path;
  }
}

// The same shared instance must give three different answers, so the path has to be worked out
// from the environment on each call. XDG_DATA_HOME wins over HOME, and with neither set the result
// is empty.
TEST(UtilsTest, LogsPathFollowsTheApplicationSupportDirectory) {
  ::setenv("XDG_DATA_HOME", "/data/xdg", 1);
  EXPECT_EQ(KLUMOUtils::sharedInstance().logsPath(), "/data/xdg/com.korvane.korvane");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(KLUMOUtils::sharedInstance().logsPath(), "/home/u/.local/share/com.korvane.korvane");
  ::unsetenv("HOME");
  EXPECT_EQ(KLUMOUtils::sharedInstance().logsPath(), "");
}

TEST(UtilsTest, ExecutablePathOfProcess) {
  EXPECT_EQ(KLUMOUtils::executablePathOfProcess(::getpid()),
            std::string(KORV_BINARY_DIR) + "/tests/relay/relay_UtilsTest");
  // A pid that names no process yields an empty string.
  EXPECT_EQ(KLUMOUtils::executablePathOfProcess(-5), "");
}

}  // namespace

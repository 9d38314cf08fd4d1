// The real host started by the signed browser stand-in with one of its
// standard descriptors closed, as a careless starter may leave it. The log
// file must never land on 0, 1 or 2: on 0 the channel would read the log as
// frames, on 1 frames and log would mix, on 2 the echo would write the log
// into itself.
#include <filesystem>
#include <string>

#include "E2ETest.h"

namespace korv::e2e {
namespace {

namespace fs = std::filesystem;

// What descriptor `fd` of `pid` names ("" when it is closed).
std::string target(pid_t pid, int fd) {
  std::error_code ec;
  auto link = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "" : link.string();
}

class RelayStdDescriptorsE2ETest : public E2ETest, public ::testing::WithParamInterface<int> {};

TEST_P(RelayStdDescriptorsE2ETest, AClosedStandardDescriptorIsPointedAtDevNull) {
  const int closed = GetParam();
  auto service = startService();
  ASSERT_TRUE(service);
  // The browser stand-in starts a shell that closes the descriptor and
  // becomes the host, so the host's parent is still the signed browser.
  const char* redirection[] = {"<&-", ">&-", "2>&-"};
  Process::Options o;
  o.env = box->hostEnvironment();
  o.stderrPath = box->root() + "/host.stderr";
  o.args = {"/bin/sh", "-c", std::string("exec \"$0\" \"$1\" ") + redirection[closed],
            KORV_HOST_BINARY, originOf(kExtensionId)};
  Process browser(box->parentExecutable(Parent::Chrome), o);
  auto hostPid = browser.childPid(10s);
  ASSERT_TRUE(hostPid);

  if (closed == 0) {
    // An empty channel: the host reads the end of its input and ends,
    // instead of reading its own log as frames.
    EXPECT_EQ(browser.wait(20s), 0);
    const std::string log = box->hostLog();
    EXPECT_NE(log.find("end of line reached while reading message length 0"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("failed to read message length"), std::string::npos) << log;
    return;
  }
  // The host answers a frame, so its log is open and its reader runs.
  ASSERT_TRUE(browser.write(test::frame(policyFetchBody())));
  if (closed == 2) {
    EXPECT_EQ(browser.readFrame(15s), box->expectedAnswer());
  }
  ASSERT_TRUE(waitUntil(
      [&] { return box->hostLog().find("KRumApp::sendMessageToExtension") != std::string::npos; },
      15s))
      << box->hostLog();
  for (int fd = 0; fd <= 2; ++fd) {
    const std::string t = target(*hostPid, fd);
    EXPECT_NE(t, "") << "descriptor " << fd << " is closed";
    EXPECT_NE(t.rfind(box->logDir(), 0), 0u) << "descriptor " << fd << " is the log file " << t;
  }
  if (closed == 2) {
    EXPECT_EQ(target(*hostPid, 2), "/dev/null");
  }
  browser.closeStdin();
  EXPECT_EQ(browser.wait(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(StandardDescriptors, RelayStdDescriptorsE2ETest,
                         ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace korv::e2e

// Identity against an unprivileged local attacker: services that are not the
// root service the host expects, and parents that are not the signed
// browser they claim to be. Each attempt ends with the host's refusal, its
// log line and its events, and never with an answer obtained through the
// impostor.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2ETest.h"
#include "platform/security/AuditToken.h"
#include "support/SigningFixtures.h"

namespace fs = std::filesystem;

namespace korv::e2e {
namespace {

using korv::test::frame;

constexpr const char* kServiceName = "com.korvane.LUMOServiceController";

class RelayIdentityE2ETest : public E2ETest {
 protected:
  // A folder of the test user's own inside the sandbox.
  std::string attackerDir(const std::string& name) {
    const std::string dir = box->root() + "/" + name;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(::chown(dir.c_str(), test::testUid(), test::testGid()), 0);
    return dir;
  }

  // A set-user-id root copy of a small program (sleep) that any user runs.
  std::string setuidProgram() {
    const std::string dir = box->root() + "/setuid";
    fs::create_directories(dir);
    const std::string path = dir + "/sleep";
    if (!fs::exists(path)) {
      fs::copy_file("/bin/sleep", path);
      EXPECT_EQ(::chown(path.c_str(), 0, 0), 0);
      EXPECT_EQ(::chmod(path.c_str(), 04755), 0);
    }
    return path;
  }

  // The host under `parent` (run with `args`), with the browser's
  // environment changed by `env`.
  std::unique_ptr<Process> startHostUnder(const std::string& parent,
                                          const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env = {}) {
    Process::Options o;
    o.env = box->hostEnvironment();
    for (const auto& [k, v] : env) o.env[k] = v;
    o.stderrPath = box->root() + "/host.stderr";
    o.args = args;
    return std::make_unique<Process>(parent, o);
  }

  // The impostor that listens on `dir`, relays to the genuine service, and
  // then runs a set-user-id program under the genuine service's path.
  std::unique_ptr<Process> startSetuidImpostor(const std::string& dir) {
    Process::Options o;
    o.env = test::baseEnvironment(dir);
    o.stderrPath = box->root() + "/impostor.stderr";
    const std::string program = setuidProgram();
    o.args = {"relay", dir + "/" + kServiceName, box->socketDir() + "/" + kServiceName,
              program, box->servicePath(),       "600"};
    auto impostor = std::make_unique<Process>(KORV_IMPOSTOR_BINARY, o);
    // Listening, and then running the set-user-id program.
    const std::string exe = "/proc/" + std::to_string(impostor->pid()) + "/exe";
    EXPECT_TRUE(waitUntil(
        [&] {
          std::error_code ec;
          return fs::exists(dir + "/" + kServiceName) && fs::read_symlink(exe, ec) == program;
        },
        10s))
        << test::readFile(box->root() + "/impostor.stderr");
    return impostor;
  }

  // The genuine signed service, started by the test user with its socket in
  // `dir`.
  std::unique_ptr<Process> startUnprivilegedService(const std::string& dir) {
    Process::Options o;
    o.env = test::baseEnvironment(dir);
    o.env["KORV_SERVICE_SOCKET_DIR"] = dir;
    o.env["KORV_SERVICE_PATH"] = box->servicePath();
    o.env["SSL_CERT_FILE"] = test::TestPki::get().dir() + "/trusted.pem";
    o.args = {"--policy", box->policyPath(), "--events", dir + "/events.jsonl"};
    o.stderrPath = dir + "/service.stderr";
    auto service = std::make_unique<Process>(box->servicePath(), o);
    EXPECT_TRUE(waitUntil(
        [&] { return test::readFile(o.stderrPath).find(" ready") != std::string::npos; }, 10s))
        << test::readFile(o.stderrPath);
    return service;
  }

  // Adds a second signer (another team) to the service's signature.
  void addSecondSigner() {
    const auto& pki = test::TestPki::get();
    const std::string sidecar = box->servicePath() + ".codesig";
    const std::string command = "openssl cms -resign -binary -inform DER -outform DER -in '" +
                                sidecar + "' -signer '" + pki.certificate("other") + "' -inkey '" +
                                pki.key("other") + "' -out '" + sidecar + ".two' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::rename(sidecar + ".two", sidecar);
  }

  // The conversation every service case has: policy fetches the host cannot
  // forward (each costs a RUM command and a not-allowed event, two refused
  // connections), so that the fifth refusal ends it with status 1; no answer
  // reaches the extension and no event reaches any service.
  void expectRefused(Process& host, const std::string& logLine) {
    std::string frames;
    for (int i = 0; i < 3; ++i) frames += frame(policyFetchBody());
    ASSERT_TRUE(host.write(frames));
    EXPECT_EQ(host.wait(30s), 1);
    EXPECT_EQ(host.drainStdout(1s), "") << "the host answered through the impostor";
    const std::string log = box->hostLog();
    EXPECT_NE(log.find(logLine), std::string::npos) << logLine;
    EXPECT_NE(log.find("KRumApp::XPC retry limit reached. restart service. xpcRetryCount: 5"),
              std::string::npos);
    EXPECT_TRUE(box->events().empty()) << "an event reached the genuine service";
  }

  // A socket in a folder of the test user's is refused before anything
  // connects to it.
  std::string notRootsFolder(const std::string& dir) const {
    return "not a privileged service: the service socket is not root's alone: " + dir +
           " belongs to user " + std::to_string(test::testUid());
  }

  std::string notRoot() const {
    return "not a privileged service: the service runs as user " + std::to_string(test::testUid()) +
           ", not as root";
  }
};

// The listener exec'd a set-user-id program whose argv[0] names the genuine
// service: its process is root's now, but it listened as the test user, in
// the test user's folder (refused before the host connects).
TEST_F(RelayIdentityE2ETest, SetuidImpostorWithForgedArgv0IsRefused) {
  auto service = startService();
  ASSERT_TRUE(service);
  const std::string dir = attackerDir("attacker");
  auto impostor = startSetuidImpostor(dir);
  auto host = startHostUnder(box->parentExecutable(Parent::Chrome),
                             {KORV_HOST_BINARY, originOf(kExtensionId)},
                             {{"KORV_SERVICE_SOCKET_DIR", dir}});
  expectRefused(*host, notRootsFolder(dir));
}

// The same impostor whose folder and socket were then handed to root: the
// listener's own credentials still give it away.
TEST_F(RelayIdentityE2ETest, SetuidImpostorInARootFolderIsRefused) {
  auto service = startService();
  ASSERT_TRUE(service);
  const std::string dir = attackerDir("attacker");
  auto impostor = startSetuidImpostor(dir);
  ASSERT_EQ(::chown((dir + "/" + kServiceName).c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  auto host = startHostUnder(box->parentExecutable(Parent::Chrome),
                             {KORV_HOST_BINARY, originOf(kExtensionId)},
                             {{"KORV_SERVICE_SOCKET_DIR", dir}});
  expectRefused(*host, notRoot());
}

// The genuine signed binary proves nothing when an ordinary user runs it.
TEST_F(RelayIdentityE2ETest, GenuineServiceRunByAnUnprivilegedUserIsRefused) {
  auto service = startService();
  ASSERT_TRUE(service);
  const std::string dir = attackerDir("attacker");
  auto unprivileged = startUnprivilegedService(dir);
  auto host = startHostUnder(box->parentExecutable(Parent::Chrome),
                             {KORV_HOST_BINARY, originOf(kExtensionId)},
                             {{"KORV_SERVICE_SOCKET_DIR", dir}});
  expectRefused(*host, notRootsFolder(dir));
  EXPECT_EQ(test::readFile(dir + "/events.jsonl"), "");
}

// A genuine root service whose socket folder others may write: anybody
// could have swapped the socket.
TEST_F(RelayIdentityE2ETest, ServiceSocketInAFolderOthersMayWriteIsRefused) {
  const std::string dir = box->root() + "/open";
  std::string why;
  auto service = box->startService({}, &why, std::nullopt, dir);
  ASSERT_TRUE(service) << why;
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto host = startHostUnder(box->parentExecutable(Parent::Chrome),
                             {KORV_HOST_BINARY, originOf(kExtensionId)},
                             {{"KORV_SERVICE_SOCKET_DIR", dir}});
  expectRefused(*host, "not a privileged service: the service socket is not root's alone: " + dir +
                           " is writable by others");
}

// A signature with two signers names no single team.
TEST_F(RelayIdentityE2ETest, ServiceSignatureWithTwoSignersIsRefused) {
  auto service = startService();
  ASSERT_TRUE(service);
  addSecondSigner();
  auto host = startHostUnder(box->parentExecutable(Parent::Chrome),
                             {KORV_HOST_BINARY, originOf(kExtensionId)});
  expectRefused(*host,
                std::string("Connection to service ") + kServiceName + " is not safe. Discarding.");
  EXPECT_NE(box->hostLog().find("isKorvaneProcessToken: N/A"), std::string::npos);
}

// A second root service elsewhere, and a folder of the test user's with a
// link into root's tree: "<user folder>/x/../../run" reads as the genuine
// socket folder (<root>/run), but the kernel resolves it through the link to
// the second service's folder. Such a path is refused as given, for the
// socket folder and for the runtime folder alike, and the host never
// reaches the second service.
TEST_F(RelayIdentityE2ETest, DotDotThroughAUsersLinkReachesNoOtherRootService) {
  auto service = startService();
  ASSERT_TRUE(service);
  const std::string second = box->root() + "/second";
  fs::create_directories(second + "/a/b");
  std::string why;
  auto other = box->startService({"--events", second + "/events.jsonl"}, &why,
                                 second + "/LUMOServiceController", second + "/run");
  ASSERT_TRUE(other) << why;
  // A pid file root wrote there, naming the second service.
  test::writeFile(second + "/run/LUMOServiceController.pid",
                  std::to_string(other->process().pid()) + " " +
                      std::to_string(*security::processStartTime(other->process().pid())) + "\n",
                  0644);
  const std::string user = attackerDir("attacker");
  fs::create_directory_symlink(second + "/a/b", user + "/x");
  const std::string dotDot = user + "/x/../../run";
  ASSERT_TRUE(fs::exists(dotDot + "/" + kServiceName))
      << "the path does not reach the second service";

  {
    SCOPED_TRACE("socket folder");
    auto host = startHostUnder(box->parentExecutable(Parent::Chrome),
                               {KORV_HOST_BINARY, originOf(kExtensionId)},
                               {{"KORV_SERVICE_SOCKET_DIR", dotDot}});
    expectRefused(*host, "not a privileged service: the service socket is not root's alone: " +
                             dotDot + " holds a \"..\" component");
  }
  {
    SCOPED_TRACE("runtime folder");
    auto host = startHostUnder(box->parentExecutable(Parent::Chrome),
                               {KORV_HOST_BINARY, originOf(kExtensionId)},
                               {{"KORV_SERVICE_RUNTIME_DIR", dotDot}});
    // No service the host may watch: it stops before its first read ends.
    EXPECT_EQ(host->readFrame(10s), kReadFailed);
    EXPECT_EQ(host->wait(10s), 0);
    const std::string log = box->hostLog();
    EXPECT_NE(log.find("TMS:: no service process: the service's pid file is not root's alone: " +
                       dotDot + "/LUMOServiceController.pid holds a \"..\" component"),
              std::string::npos);
    EXPECT_NE(log.find("TMS:: ORQ not exited"), std::string::npos);
  }
  EXPECT_EQ(test::readFile(second + "/events.jsonl"), "") << "the second service was reached";
}

// Parents that pass for a signed browser without running one.
class ParentIdentityE2ETest : public RelayIdentityE2ETest {
 protected:
  // The events of a parent that is no signed browser at all.
  static std::vector<int64_t> unsignedParentEvents() {
    return {events::kTrustNoSignature, events::kBrowserNotConfigured,
            events::kBrowserValidationFail};
  }

  // `launcherStays`: the parent outlives the host (it became another
  // program), so the host's own end is awaited instead. `expected`: the
  // check's events (the exit event aside).
  void expectParentRefused(Process& host, bool launcherStays = false,
                           std::vector<int64_t> expected = unsignedParentEvents()) {
    std::optional<pid_t> child;
    if (launcherStays) {
      child = host.childPid(10s);
      ASSERT_TRUE(child);
    }
    ASSERT_TRUE(host.write(frame(policyFetchBody())));
    if (launcherStays) {
      EXPECT_TRUE(waitUntil([&] { return ended(*child); }, 15s)) << "the host still runs";
    } else {
      EXPECT_EQ(host.wait(15s), 0);
    }
    EXPECT_EQ(host.drainStdout(1s), "") << "a host under a false browser answered";
    std::vector<Event> seen;
    ASSERT_TRUE(box->waitForEvents([](auto& e) { return count(e, events::kExit) == 1; }, 5s, &seen))
        << "no exit event";
    std::vector<int64_t> check;
    for (const auto& e : seen) {
      if (e.id != events::kExit) check.push_back(e.id);
    }
    std::sort(check.begin(), check.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(check, expected);
    if (const Event* e = find(seen, events::kBrowserNotConfigured)) {
      EXPECT_EQ(e->data, "");
    }
    const std::string log = box->hostLog();
    EXPECT_NE(log.find("KRumApp::verifyCallerProcess verification failed"), std::string::npos);
    EXPECT_EQ(log.find("KRumApp::verifyCallerProcess verification success"), std::string::npos);
  }

  // Gone, or a zombie its parent will never reap.
  static bool ended(pid_t pid) {
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 1, 2, " Z") == 0;
  }
};

// The parent renames a signed browser and its signature over its own
// executable, which goes on running deleted: in a folder of the user's, an
// executable changed after signing.
TEST_F(ParentIdentityE2ETest, ParentWhoseImageWasReplacedBySignedCopyFails) {
  auto service = startService();
  ASSERT_TRUE(service);
  const std::string dir = attackerDir("Replaced");
  const std::string self = dir + "/Google Chrome";
  fs::copy_file(KORV_IMPOSTOR_BINARY, self);
  const std::string chrome = box->parentExecutable(Parent::Chrome);
  const std::string copy = dir + "/signed";
  fs::copy_file(chrome, copy);
  fs::copy_file(chrome + ".codesig", copy + ".codesig");
  for (const auto& p : {self, copy, copy + ".codesig"}) {
    ASSERT_EQ(::chown(p.c_str(), test::testUid(), test::testGid()), 0);
  }
  ::chmod(self.c_str(), 0755);
  auto host =
      startHostUnder(self, {"replace-self", copy, KORV_HOST_BINARY, originOf(kExtensionId)});
  expectParentRefused(*host, false, {events::kBrowserValidationFail});
  EXPECT_TRUE(fs::exists(self + ".codesig")) << "the impostor did not swap the files";
}

// A browser the package manager updates while it runs: a newly signed build
// is renamed over its executable (the running image is deleted) and the
// signature made for it over the sidecar, as the package's trigger does.
// The stand-in Chrome starts its host only after that.
class BrowserUpdateE2ETest : public ParentIdentityE2ETest {
 protected:
  // The stand-in Chrome at `exe`, running and not yet started its host.
  std::unique_ptr<Process> startBrowserAt(const std::string& exe) {
    auto browser =
        startHostUnder(exe, {"--start-on-input", KORV_HOST_BINARY, originOf(kExtensionId)});
    EXPECT_TRUE(test::waitForExec(browser->pid(), exe));
    return browser;
  }

  // Renames a newly signed build (the same program with other bytes) and
  // its signature over `exe`, owned by `uid`:`gid` like the file it
  // replaces, while the browser runs from it.
  void updateUnder(const Process& browser, const std::string& exe, uid_t uid, gid_t gid) {
    const std::string staged = exe + ".dpkg-new";
    fs::copy_file(exe, staged);
    std::ofstream(staged, std::ios::binary | std::ios::app) << "build 121.0";
    test::SignOptions o;
    o.leaf = "google";
    o.identifier = "com.google.Chrome";
    o.info = {{"CFBundleIdentifier", "com.google.Chrome"}, {"CFBundleShortVersionString", "121.0"}};
    std::string why;
    ASSERT_TRUE(test::signExecutable(staged, o, &why)) << why;
    for (const auto& p : {staged, staged + ".codesig"}) {
      ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    }
    ASSERT_EQ(::chmod(staged.c_str(), 0755), 0);
    fs::rename(staged, exe);
    fs::rename(staged + ".codesig", exe + ".codesig");
    const std::string image = "/proc/" + std::to_string(browser.pid()) + "/exe";
    ASSERT_EQ(fs::read_symlink(image).string(), exe + " (deleted)")
        << "the browser no longer runs a deleted image";
  }
};

// Root alone controls the browser's folder: the file root put at the path
// speaks for the image it replaced, and the host relays.
TEST_F(BrowserUpdateE2ETest, BrowserUpdatedInARootFolderKeepsTheRelayWorking) {
  auto service = startService();
  ASSERT_TRUE(service);
  const std::string exe = box->parentExecutable(Parent::Chrome);
  auto browser = startBrowserAt(exe);
  updateUnder(*browser, exe, 0, 0);

  ASSERT_TRUE(browser->write("g" + frame(policyFetchBody())));
  EXPECT_EQ(browser->readFrame(15s), box->expectedAnswer());
  browser->closeStdin();
  EXPECT_EQ(browser->readFrame(15s), kReadFailed);
  EXPECT_EQ(browser->wait(15s), 0);
  std::vector<Event> seen;
  ASSERT_TRUE(box->waitForEvents([](auto& e) { return count(e, events::kExit) == 1; }, 5s, &seen))
      << "no exit event";
  std::vector<int64_t> ids = Sandbox::ids(seen);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{events::kEmptyRead, events::kExit}));
  const std::string log = box->hostLog();
  EXPECT_NE(log.find("KRumApp::verifyCallerProcess verification success"), std::string::npos);
  EXPECT_EQ(log.find("KRumApp::verifyCallerProcess verification failed"), std::string::npos);
}

// The same update in a folder the test user controls: any process of that
// user could have put the new file there, so it speaks for nothing, and the
// running image is an executable changed after signing.
TEST_F(BrowserUpdateE2ETest, BrowserUpdatedInAUsersFolderIsRefusedAsChanged) {
  auto service = startService();
  ASSERT_TRUE(service);
  const std::string installed = box->parentExecutable(Parent::Chrome);
  const std::string exe = attackerDir("Updated") + "/Google Chrome";
  fs::copy_file(installed, exe);
  fs::copy_file(installed + ".codesig", exe + ".codesig");
  for (const auto& p : {exe, exe + ".codesig"}) {
    ASSERT_EQ(::chown(p.c_str(), test::testUid(), test::testGid()), 0);
  }
  auto browser = startBrowserAt(exe);
  updateUnder(*browser, exe, test::testUid(), test::testGid());

  ASSERT_TRUE(browser->write("g"));
  expectParentRefused(*browser, false, {events::kBrowserValidationFail});
}

// The parent exec's a set-user-id program whose argv[0] names a signed
// browser: its executable is hidden from the host now.
TEST_F(ParentIdentityE2ETest, ParentThatExecsASetuidProgramWithForgedArgv0Fails) {
  auto service = startService();
  ASSERT_TRUE(service);
  const std::string chrome = box->parentExecutable(Parent::Chrome);
  auto host = startHostUnder(KORV_IMPOSTOR_BINARY, {"exec-away", setuidProgram(), chrome,
                                                    KORV_HOST_BINARY, originOf(kExtensionId)});
  expectParentRefused(*host, true);
}

}  // namespace
}  // namespace korv::e2e

namespace korv::e2e {
namespace {

// Code a user preloads into the host never runs with the host's group: the
// dynamic loader ignores LD_PRELOAD in a set-group-id program. The same
// library in a copy without the bit runs (the probe works), with the user's
// own group only.
TEST_F(RelayIdentityE2ETest, CodePreloadedIntoTheSetGroupIdHostNeverRuns) {
  if (!test::runningAsRoot()) GTEST_SKIP() << "installs a set-group-id copy: needs root";
  const auto group = test::testHostGroup();
  ASSERT_TRUE(group) << "cannot create the group " << test::kTestHostGroup;
  const std::string dir = attackerDir("probe");
  const std::string installed = box->root() + "/sgid";
  fs::create_directories(installed);
  ::chmod(installed.c_str(), 0755);
  struct Case {
    const char* name;
    bool setGroupId;
    bool probeRuns;
  } cases[] = {{"set-group-id", true, false}, {"plain copy", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = installed + "/" + (c.setGroupId ? "sgid-host" : "plain-host");
    fs::copy_file(KORV_HOST_BINARY, host, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(host.c_str(), 0, c.setGroupId ? *group : 0), 0);
    ASSERT_EQ(::chmod(host.c_str(), c.setGroupId ? 02755 : 0755), 0);
    const std::string marker = dir + "/" + (c.setGroupId ? "sgid" : "plain");
    Process::Options o;
    o.env = box->hostEnvironment();
    o.env["LD_PRELOAD"] = KORV_PRELOAD_PROBE;
    o.env["KORV_PROBE_MARKER"] = marker;
    // AddressSanitizer's runtime insists on coming first among the
    // libraries, as a preloaded one would not.
    if (test::underSanitizer()) o.env["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    o.stderrPath = box->root() + "/probe.stderr";
    Process run(host, o);  // no origin: the host ends at once with 254
    const auto status = run.wait(30s);
    // A sanitizer's leak check cannot run in a set-group-id (not dumpable)
    // process and fails its exit status.
    if (!(c.setGroupId && test::underSanitizer())) {
      EXPECT_EQ(status, 254);
    }
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(fs::exists(marker), c.probeRuns);
    if (c.probeRuns) {
      EXPECT_EQ(test::readFile(marker), "egid " + std::to_string(test::testGid()) + "\n");
    }
  }
}

}  // namespace
}  // namespace korv::e2e

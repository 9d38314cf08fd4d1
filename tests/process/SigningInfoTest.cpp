// KRProcessSigningInfo and its free functions on real signed files and
// running processes: what each getter answers and which line it logs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "korv/BuildSettings.h"
#include "platform/security/AuditToken.h"
#include "platform/security/Security.h"
#include "process/KRProcessSigningInfo.h"
#include "support/FoundationLogCapture.h"
#include "support/SigningFixtures.h"
#include "support/TestSupport.h"

using namespace korv::security;
using korv::security::AuditToken;
namespace fs = std::filesystem;

namespace {

// Signs a copied executable with test certificates, runs it where a process is needed, and
// compares what KRProcessSigningInfo answers with the exact log lines it writes. The fixture gives
// each test a fresh unsigned copy in a directory handed to the test user, and a log capture
// installed last in SetUp. Tests sign first, then spawn and wait for exec, and only then take an
// audit token, so that the token describes the signed image. The last test makes its own copies,
// because who owns the folder and files decides the answer there.
class SigningInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korv::test::TestPki::get();
    dir_.giveToTestUser();
    exe_ = korv::test::copyExecutable(dir_.path(), "app");
    capture_ = korv::test::FoundationLogCapture::install();
  }
  // The logger is set through a static call and outlives the fixture, so it is reset here;
  // otherwise later tests would go on logging into this test's capture.
  void TearDown() override { KRFoundationLogger::setLoggerObject(nullptr); }

  // ASSERT_TRUE returns from this helper alone: a failed signing marks the test as failed, but the
  // calling test body still runs on.
  void sign(korv::test::SignOptions options) {
    std::string error;
    ASSERT_TRUE(korv::test::signExecutable(exe_, options, &error)) << error;
  }

  // Fixture members are destroyed after the locals of a test body, so a Child running exe_ is gone
  // before its directory is.
  korv::test::TempDir dir_;
  std::string exe_;
  std::shared_ptr<korv::test::FoundationLogCapture> capture_;
};

TEST_F(SigningInfoTest, GettersOfASignedRunningProcessAndItsFile) {
  korv::test::SignOptions options;
  options.identifier = "com.example.app";
  options.info = {{"CFBundleIdentifier", "com.example.app"}, {"CFBundleShortVersionString", "4.6"}};
  sign(options);
  korv::test::SpawnOptions spawn;
  spawn.args = {"30"};
  korv::test::Child child(exe_, spawn);
  // Until exec has happened the pid still runs the spawning program's image, and a token taken
  // then could describe the test binary instead of exe_.
  ASSERT_TRUE(korv::test::waitForExec(child.pid(), exe_));
  auto token = AuditToken::forProcess(child.pid());
  ASSERT_TRUE(token);

  // Three ways to the same code: the token, its raw bytes, and the path alone, which needs no
  // running process. The loop holds all of them to the same answers.
  auto fromToken = KRProcessSigningInfo::initWithAuditToken(*token);
  auto fromData = KRProcessSigningInfo::initWithAuditTokenData(fnd::Data{token->bytes()});
  auto fromPath = KRProcessSigningInfo::initWithProcessPath(exe_);
  for (const auto& info : {fromToken, fromData, fromPath}) {
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->staticCode());
    EXPECT_EQ(info->processPath(), exe_);
    EXPECT_EQ(info->bundleIdentifier(), "com.example.app");
    EXPECT_EQ(info->teamIdentifier(), korv::build::kTeamIdentifier);
    EXPECT_FALSE(info->entitlementDetails());  // none signed in
    auto plist = info->infoPlist();
    ASSERT_TRUE(plist);
    EXPECT_EQ(*fnd::findString(*plist, "CFBundleShortVersionString"), "4.6");
    // The same answer on every fetch while the file is unchanged.
    EXPECT_EQ(info->bundleIdentifier(), info->bundleIdentifier());
  }
  auto plist = processInfo(*token);
  ASSERT_TRUE(plist);
  EXPECT_EQ(*fnd::findString(*plist, "CFBundleIdentifier"), "com.example.app");
  // Nothing has cleared the capture since SetUp, so this covers each look-up above: success is
  // silent, and so is the absence of entitlements.
  EXPECT_TRUE(capture_->lines().empty());
}

// Which keys each flag adds.
TEST_F(SigningInfoTest, SigningInformationByFlags) {
  korv::test::SignOptions options;
  // The runtime flag is 0x10000, so together with 0x2 the signature carries 0x10002, the value
  // read back at the end through kSecCSDynamicInformation.
  options.flags = kSecCodeSignatureRuntime | 0x2;
  options.info = {{"CFBundleIdentifier", "com.example.app"}};
  sign(options);
  auto info = KRProcessSigningInfo::initWithProcessPath(exe_);
  ASSERT_TRUE(info);
  struct Case {
    SecCSFlags flags;
    std::vector<std::string> keys;
  };
  // "info-plist" is in each row because an Info dictionary was signed in. Against the default row,
  // signing information adds "certificates" and "teamid", and dynamic information adds "flags".
  const std::vector<Case> cases{
      {kSecCSDefaultFlags, {"identifier", "info-plist", "main-executable"}},
      {kSecCSSigningInformation,
       {"certificates", "identifier", "info-plist", "main-executable", "teamid"}},
      {kSecCSDynamicInformation, {"flags", "identifier", "info-plist", "main-executable"}},
  };
  for (const auto& c : cases) {
    auto dict = info->signingInfoUsing(c.flags);
    ASSERT_TRUE(dict);
    std::vector<std::string> keys;
    // The vectors are compared in order, so the expected keys are listed alphabetically, as the
    // dictionary has to yield them.
    for (const auto& [k, v] : *dict) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << "flags " << c.flags;
  }
  auto signing = info->signingInfoUsing(kSecCSSigningInformation);
  const fnd::Array* certs = fnd::find(*signing, kSecCodeInfoCertificates)->array();
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 2u);  // leaf first, then the intermediate
  EXPECT_EQ(
      certificateFromValue((*certs)[0])->subjectSummary(),
      std::string("Developer ID Application: Korvane (") + korv::build::kTeamIdentifier + ")");
  EXPECT_EQ(certificateFromValue((*certs)[1])->subjectSummary(),
            "Korv Test Developer ID Certification Authority");
  auto dynamic = info->signingInfoUsing(kSecCSDynamicInformation);
  EXPECT_EQ(*fnd::find(*dynamic, kSecCodeInfoFlags), fnd::Value(uint32_t{0x10002}));
}

// sign() is not called here. A missing signature does not stop the object from being created: the
// path is still answered, the signed fields are empty, and only the validity check reports
// errSecCSUnsigned.
TEST_F(SigningInfoTest, UnsignedPlainExecutable) {
  auto info = KRProcessSigningInfo::initWithProcessPath(exe_);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->teamIdentifier());
  EXPECT_FALSE(info->infoPlist());
  EXPECT_FALSE(info->bundleIdentifier());
  EXPECT_EQ(info->processPath(), exe_);
  EXPECT_EQ(SecStaticCodeCheckValidity(info->staticCode(), 0), errSecCSUnsigned);

  korv::test::SpawnOptions spawn;
  spawn.args = {"30"};
  korv::test::Child child(exe_, spawn);
  ASSERT_TRUE(korv::test::waitForExec(child.pid(), exe_));
  // No Info dictionary: nil, and no log line.
  EXPECT_FALSE(processInfo(*AuditToken::forProcess(child.pid())));
  EXPECT_TRUE(capture_->lines().empty());
}

TEST_F(SigningInfoTest, FailuresLogTheirLine) {
  struct Case {
    const char* name;
    fnd::Data data;
    std::string line;
  };
  const std::string prefix =
      "ERR SecStaticCode.create: Failed to copy guest with attributes. Error: ";
  auto self = AuditToken::forProcess(::getpid());
  ASSERT_TRUE(self);
  // A real token with only its pid word changed stays well formed, so the failure comes from
  // finding no process and not from the shape of the data.
  AuditToken noProcess = *self;
  noProcess.val[5] = 0x7ffffff0;  // beyond any pid_max
  const std::vector<Case> cases{
      {"short data", fnd::Data{{1, 2, 3, 4, 5}},
       prefix + "invalid attribute values (the audit token is malformed)"},
      {"empty data", fnd::Data{},
       prefix + "invalid attribute values (the audit token is malformed)"},
      {"no such process", fnd::Data{noProcess.bytes()},
       prefix + "host has no guest with the requested attributes (no such process)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must log exactly one line, so the line of the case before has to go first.
    capture_->clear();
    EXPECT_FALSE(KRProcessSigningInfo::initWithAuditTokenData(c.data));
    EXPECT_EQ(capture_->lines(), std::vector<std::string>{c.line});
  }

  capture_->clear();
  const std::string missing = dir_.path() + "/nothing-here";
  EXPECT_FALSE(KRProcessSigningInfo::initWithProcessPath(missing));
  // The directory exists, so it fails for another reason than the missing path. Both lines are
  // compared together, in call order, with no clear between the calls.
  EXPECT_FALSE(KRProcessSigningInfo::initWithProcessPath(dir_.path()));
  EXPECT_EQ(capture_->lines(),
            (std::vector<std::string>{"ERR Failed to create static code for path " + missing +
                                          ". Error: cannot find code object on disk",
                                      "ERR Failed to create static code for path " + dir_.path() +
                                          ". Error: the code object is not a regular file"}));
}

// A process whose executable leaves its path while it runs. The code now
// installed at the path speaks for it only when root replaced it under a
// folder root alone controls (an update); every other way is a change, and
// the plain guest code finds no code at all.
TEST_F(SigningInfoTest, InstalledCodeOfAProcessWhoseExecutableLeftItsPath) {
  if (!korv::test::runningAsRoot()) GTEST_SKIP() << "root's folders and files need root";
  const std::string changed =
      "ERR SecStaticCode.create: Failed to copy static code. Error: the code on disk does not "
      "match what is running";
  // A newly signed build (other bytes) renamed with its signature over
  // `exe`, owned as `exe` is.
  auto update = [](const std::string& exe) {
    // The owner is read before the renames, while the path still names the old file.
    struct stat owner {};
    ASSERT_EQ(::stat(exe.c_str(), &owner), 0);
    const std::string staged = exe + ".new";
    // The literal must stay the executable's file name plus ".new", to match `staged`: the loop
    // below copies the executable as "browser". The different source program gives the build other
    // bytes.
    korv::test::copyExecutable(fs::path(exe).parent_path().string(), "browser.new", "/bin/true");
    korv::test::SignOptions options;
    options.identifier = "com.example.new";
    options.info = {{"CFBundleIdentifier", "com.example.new"}};
    std::string error;
    ASSERT_TRUE(korv::test::signExecutable(staged, options, &error)) << error;
    for (const auto& p : {staged, staged + ".codesig"}) {
      ASSERT_EQ(::chown(p.c_str(), owner.st_uid, owner.st_gid), 0);
    }
    // The signature moves first, so the new executable never stands at the path beside the old
    // signature.
    fs::rename(staged + ".codesig", exe + ".codesig");
    // The rename puts another inode at the path, while the running process keeps executing the old
    // one.
    fs::rename(staged, exe);
  };
  struct Case {
    const char* name;
    bool rootsFolder;
    std::function<void(const std::string&)> leave;
    OSStatus status;
    std::vector<std::string> lines;  // what the installed code's look-up logs
  } cases[] = {
      {"still at its path", true, [](const std::string&) {}, errSecSuccess, {}},
      {"updated in root's folder", true, update, errSecSuccess, {"<replaced>"}},
      {"updated in a user's folder", false, update, errSecCSStaticCodeChanged, {changed}},
      {"removed, nothing in its place",
       true,
       [](const std::string& exe) { ASSERT_EQ(::unlink(exe.c_str()), 0); },
       errSecCSStaticCodeChanged,
       {changed}},
      {"updated while a backup link keeps the image",
       true,
       [&](const std::string& exe) {
         // The second hard link keeps the old inode named on disk after the update, so the running
         // image is not gone, merely no longer at its path. That counts as a change even in root's
         // folder.
         ASSERT_EQ(::link(exe.c_str(), (exe + ".dpkg-tmp").c_str()), 0);
         update(exe);
       },
       errSecCSStaticCodeChanged,
       {changed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korv::test::TempDir rootsDir;  // root's, 0755, under the sticky /tmp
    const std::string dir = c.rootsFolder ? rootsDir.path() : dir_.path();
    const std::string exe = korv::test::copyExecutable(dir, "browser");
    korv::test::SignOptions options;
    options.identifier = "com.example.app";
    options.info = {{"CFBundleIdentifier", "com.example.app"}};
    std::string error;
    ASSERT_TRUE(korv::test::signExecutable(exe, options, &error)) << error;
    // In the user's case the files belong to the test user as well as the folder, and update()
    // carries this ownership over to the new build.
    if (!c.rootsFolder) {
      for (const auto& p : {exe, exe + ".codesig"}) {
        ASSERT_EQ(::chown(p.c_str(), korv::test::testUid(), korv::test::testGid()), 0);
      }
    }
    korv::test::SpawnOptions spawn;
    spawn.args = {"30"};
    korv::test::Child child(exe, spawn);
    ASSERT_TRUE(korv::test::waitForExec(child.pid(), exe));
    auto token = AuditToken::forProcess(child.pid());
    ASSERT_TRUE(token);
    // Runs only once the old image is executing; swapped before exec, the child would start the
    // new file and nothing would have left its path.
    c.leave(exe);

    capture_->clear();
    // Starts at a value that no case expects, so a call that leaves the status unset fails the
    // comparison.
    OSStatus status = errSecParam;
    auto info = KRProcessSigningInfo::initWithInstalledCodeOfAuditToken(*token, &status);
    EXPECT_EQ(status, c.status);
    // The table cannot hold the pid and path, which are known only after the spawn, so
    // "<replaced>" is expanded in a copy.
    std::vector<std::string> lines = c.lines;
    for (auto& line : lines) {
      if (line == "<replaced>") {
        line = "INF SecStaticCode.create: the running image of pid " + std::to_string(child.pid()) +
               " was replaced by root; checking " + exe + " as installed now";
      }
    }
    EXPECT_EQ(capture_->lines(), lines);
    ASSERT_EQ(info != nullptr, c.status == errSecSuccess);
    // Only the untouched executable and root's update get here. The first logs nothing and the
    // second logs the replacement, so an empty c.lines tells which identifier to expect.
    if (info) {
      // The code checked is the file the path names now, hashed from the
      // descriptor opened for it.
      EXPECT_EQ(info->bundleIdentifier(), c.lines.empty() ? "com.example.app" : "com.example.new");
      EXPECT_EQ(SecStaticCodeCheckValidity(info->staticCode(), kSecCSDefaultFlags), errSecSuccess);
      EXPECT_EQ(info->processPath(), exe);
    }
    // The plain guest code still stands for the running image alone.
    EXPECT_EQ(KRProcessSigningInfo::initWithAuditToken(*token) != nullptr, c.lines.empty());
  }
}

}  // namespace

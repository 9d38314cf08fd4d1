// Signed copies of a small executable, checked from disk (signing
// information, validity, chain trust) and as a running peer (the three peer
// checks), with the log lines each step leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "korv/BuildSettings.h"
#include "platform/security/AuditToken.h"
#include "platform/security/Security.h"
#include "process/KRCertValidationUtil.h"
#include "process/KRProcessSigningInfo.h"
#include "support/FoundationLogCapture.h"
#include "support/SigningFixtures.h"
#include "support/TestSupport.h"
#include "xpc/KRCodeSignValidator.h"

namespace fs = std::filesystem;
using namespace korv::security;
using korv::security::AuditToken;
using korv::test::FoundationLogCapture;
using korv::test::SignOptions;

namespace {

// Signs copies of an executable in different ways, alters some of them, and compares what the
// signing checks answer and log with fixed expectations. DiskAndPeerChecks takes each entry of
// rows() along one path: copy, sign, applyChange, checks on the path, then checks on a process
// started from that copy, except where the file has been removed. The other tests arrange their
// own files and processes, for tokens whose process is gone, paths given to another file, and
// sidecars swapped during the checks. One log capture, installed by the fixture, serves them, so
// it has to be cleared before each step whose lines are compared.
const std::string kMaker = korv::build::kTeamIdentifier;
// The version that a copy must carry for the same-version check to answer true; the rows that
// expect false there carry another string or have no version to read.
const std::string kVersion = korv::build::kBundleShortVersion;
// The default Info dictionary of makerSigned. The identifier is what bundleIdentifier() must
// return and the short version is what the same-version check reads, so a copy signed with an
// empty map loses both answers while its signature stays valid.
const std::map<std::string, std::string> kServiceInfo{
    {"CFBundleIdentifier", "com.korvane.LUMOServiceController"},
    {"CFBundleShortVersionString", kVersion}};

// What happens to a copy after signing; applyChange carries it out. It cannot run earlier, because
// FlipSignatureByte needs the sidecar that signing has just written.
enum class Change { None, Unsigned, AppendByte, DamagedSidecar, FlipSignatureByte, Missing };

// One case: how to sign, what to change afterwards, and what must then be answered and logged. A
// row with object = false is compared on its logs and chain result alone, as there is no object to
// ask for a team, a bundle or a validity.
struct Row {
  const char* name;
  SignOptions sign;
  Change change;
  // From disk.
  bool object;
  // This is the team of the signing certificate. The row whose code directory names OTHERTEAM1 but
  // whose leaf is the maker's still expects kMaker here.
  std::optional<std::string> team;
  std::optional<std::string> bundle;
  // The lines of all three calls together, compared once. A damaged sidecar leaves the same error
  // twice, although the object itself is still created.
  std::vector<std::string> infoLogs;  // initWithProcessPath, teamIdentifier, bundleIdentifier
  // Compared only when an object was created, so the 0 of the missing path is never looked at.
  OSStatus validity;
  // Independent of validity. Altered bytes fail the validity check while the certificates still
  // lead to a trusted root; an expired leaf does the reverse.
  bool chainTrusted;
  // The check by path logs its trust result twice and the peer check once, so a trusted chain is
  // {kTrue, kTrue} here but a single kTrue in korvaneLogs.
  std::vector<std::string> chainLogs;
  // As a running peer (not for a missing path).
  bool korvane;
  // The order shows the stages of the peer check: team, then signature, then chain, ending at the
  // first that fails. Another team ends after its team line, an altered copy ends at kModified,
  // and only a valid copy of the maker's team gets as far as a trust result.
  std::vector<std::string> korvaneLogs;
  // Follows the signing flag and says nothing about trust: the altered copy and the expired one
  // are both expected to be hardened. A caller has to combine it with the team check.
  bool hardened;
  // An extra ".0" counts as another version, so kVersion + ".0" must not match.
  bool sameVersion;
};

// Both arguments replace their default whole: flags of 0 mean no hardened runtime, and an empty
// map means no Info dictionary, not a return to kServiceInfo.
SignOptions makerSigned(uint32_t flags = kSecCodeSignatureRuntime,
                        std::map<std::string, std::string> info = kServiceInfo) {
  SignOptions o;
  o.leaf = "maker";
  o.identifier = "com.korvane.LUMOServiceController";
  o.flags = flags;
  o.info = std::move(info);
  return o;
}

// Builds on makerSigned() so that only the leaf and the chain differ. A row using it therefore
// keeps the maker's identifier, runtime flag and version, and a refusal can be put down to the
// signer.
SignOptions signedBy(const std::string& leaf, bool chain = true) {
  SignOptions o = makerSigned();
  o.leaf = leaf;
  o.withChain = chain;
  return o;
}

const std::string kStart = "INF Starting Korvane Process Token Validation";
const std::string kTrue = "INF Validate certificate trust result: true";
const std::string kFalse = "INF Validate certificate trust result: false";
// Logged before the signature is verified, so it reports the team found and not a verdict: the
// altered copy expects this line followed by kModified.
const std::string kMakerLine = "INF isKorvaneProcessToken: " + kMaker;
const std::string kDamaged =
    "ERR signingInformation: Failed to fetch signing information for static code. Error: the "
    "code signature data is damaged or cannot be read";
// Three different causes end in this one message: a byte appended to the program, a changed
// signature value, and a code directory that disagrees with its certificate about the team.
const std::string kModified =
    "ERR isKorvaneProcessToken: invalid signature. Error: invalid signature (code or signature "
    "have been modified)";
// The trailing * of these three lines makes expectLines compare a prefix. The error code is still
// part of it, which keeps an untrusted root, a wrong key usage and an expired leaf apart; the text
// after the code is left open.
const std::string kNotTrusted =
    "ERR Error evaluating trust: Error Domain=NSOSStatusErrorDomain Code=-67843*";
const std::string kNotCodeSigning =
    "ERR Error evaluating trust: Error Domain=NSOSStatusErrorDomain Code=-67609*";
const std::string kExpired =
    "ERR Error evaluating trust: Error Domain=NSOSStatusErrorDomain Code=-67818*";

// The first row is the reference, where every check passes; the others depart from it in the
// signer, the flags, the Info dictionary or the files. A new row should change as little as
// possible against that one, or its failure will not say which step was at fault.
std::vector<Row> rows() {
  // A sound program of another maker: its validity and its chain both pass, so the peer check must
  // refuse it on the team alone.
  SignOptions google = signedBy("google");
  google.identifier = "com.google.Chrome";
  google.info = {{"CFBundleIdentifier", "com.google.Chrome"},
                 {"CFBundleShortVersionString", "120.0"}};
  // The leaf stays the maker's and only the team given for signing differs. The expected result is
  // an invalid signature and not a change of team, so a false claim gains nothing in either
  // direction.
  SignOptions otherTeamClaim = makerSigned();
  otherTeamClaim.team = "OTHERTEAM1";
  const auto bundle = std::optional<std::string>("com.korvane.LUMOServiceController");
  return {
      {.name = "valid maker, hardened",
       .sign = makerSigned(),
       .change = Change::None,
       .object = true,
       .team = kMaker,
       .bundle = bundle,
       .infoLogs = {},
       .validity = errSecSuccess,
       .chainTrusted = true,
       .chainLogs = {kTrue, kTrue},
       .korvane = true,
       .korvaneLogs = {kStart, kMakerLine, kTrue},
       .hardened = true,
       .sameVersion = true},
      {.name = "valid browser of another maker",
       .sign = google,
       .change = Change::None,
       .object = true,
       .team = "EQHXZ8M8AV",
       .bundle = "com.google.Chrome",
       .infoLogs = {},
       .validity = errSecSuccess,
       .chainTrusted = true,
       .chainLogs = {kTrue, kTrue},
       .korvane = false,
       .korvaneLogs = {kStart, "INF isKorvaneProcessToken: EQHXZ8M8AV"},
       .hardened = true,
       .sameVersion = false},
      {.name = "maker without hardened runtime, version with an extra .0",
       .sign = makerSigned(0, {{"CFBundleIdentifier", "com.korvane.LUMOServiceController"},
                               {"CFBundleShortVersionString", kVersion + ".0"}}),
       .change = Change::None,
       .object = true,
       .team = kMaker,
       .bundle = bundle,
       .infoLogs = {},
       .validity = errSecSuccess,
       .chainTrusted = true,
       .chainLogs = {kTrue, kTrue},
       .korvane = true,
       .korvaneLogs = {kStart, kMakerLine, kTrue},
       .hardened = false,
       .sameVersion = false},
      {.name = "altered after signing",
       .sign = makerSigned(),
       .change = Change::AppendByte,
       .object = true,
       .team = kMaker,
       .bundle = bundle,
       .infoLogs = {},
       .validity = errSecCSSignatureFailed,
       .chainTrusted = true,
       .chainLogs = {kTrue, kTrue},
       .korvane = false,
       .korvaneLogs = {kStart, kMakerLine, kModified},
       .hardened = true,
       .sameVersion = true},
      {.name = "re-signed by another team",
       .sign = signedBy("other"),
       .change = Change::None,
       .object = true,
       .team = "OTHERTEAM1",
       .bundle = bundle,
       .infoLogs = {},
       .validity = errSecSuccess,
       .chainTrusted = true,
       .chainLogs = {kTrue, kTrue},
       .korvane = false,
       .korvaneLogs = {kStart, "INF isKorvaneProcessToken: OTHERTEAM1"},
       .hardened = true,
       .sameVersion = true},
      {.name = "code directory naming another team",
       .sign = otherTeamClaim,
       .change = Change::None,
       .object = true,
       .team = kMaker,
       .bundle = bundle,
       .infoLogs = {},
       .validity = errSecCSSignatureFailed,
       .chainTrusted = true,
       .chainLogs = {kTrue, kTrue},
       .korvane = false,
       .korvaneLogs = {kStart, kMakerLine, kModified},
       .hardened = true,
       .sameVersion = true},
      {.name = "unsigned",
       .sign = makerSigned(),
       .change = Change::Unsigned,
       .object = true,
       .team = std::nullopt,
       .bundle = std::nullopt,
       .infoLogs = {},
       .validity = errSecCSUnsigned,
       .chainTrusted = false,
       .chainLogs = {"ERR Error retrieving certificates"},
       .korvane = false,
       .korvaneLogs = {kStart, "INF isKorvaneProcessToken: N/A"},
       .hardened = false,
       .sameVersion = false},
      {.name = "damaged sidecar",
       .sign = makerSigned(),
       .change = Change::DamagedSidecar,
       .object = true,
       .team = std::nullopt,
       .bundle = std::nullopt,
       .infoLogs = {kDamaged, kDamaged},
       .validity = errSecCSSignatureInvalid,
       .chainTrusted = false,
       .chainLogs = {"ERR Error obtaining signing information: -67045"},
       .korvane = false,
       .korvaneLogs = {kStart, kDamaged, "INF isKorvaneProcessToken: N/A"},
       .hardened = false,
       .sameVersion = false},
      {.name = "signature bytes changed",
       .sign = makerSigned(),
       .change = Change::FlipSignatureByte,
       .object = true,
       .team = kMaker,
       .bundle = bundle,
       .infoLogs = {},
       .validity = errSecCSSignatureFailed,
       .chainTrusted = true,
       .chainLogs = {kTrue, kTrue},
       .korvane = false,
       .korvaneLogs = {kStart, kMakerLine, kModified},
       .hardened = true,
       .sameVersion = true},
      {.name = "no Info dictionary",
       .sign = makerSigned(kSecCodeSignatureRuntime, {}),
       .change = Change::None,
       .object = true,
       .team = kMaker,
       .bundle = std::nullopt,
       .infoLogs = {},
       .validity = errSecSuccess,
       .chainTrusted = true,
       .chainLogs = {kTrue, kTrue},
       .korvane = true,
       .korvaneLogs = {kStart, kMakerLine, kTrue},
       .hardened = true,
       .sameVersion = false},
      {.name = "chain to a root nobody trusts",
       .sign = signedBy("untrusted-maker", false),
       .change = Change::None,
       .object = true,
       .team = kMaker,
       .bundle = bundle,
       .infoLogs = {},
       .validity = errSecSuccess,
       .chainTrusted = false,
       .chainLogs = {kNotTrusted, kFalse, kFalse},
       .korvane = false,
       .korvaneLogs = {kStart, kMakerLine, kNotTrusted, kFalse},
       .hardened = true,
       .sameVersion = true},
      {.name = "expired leaf",
       .sign = signedBy("maker-expired"),
       .change = Change::None,
       .object = true,
       .team = kMaker,
       .bundle = bundle,
       .infoLogs = {},
       .validity = errSecSuccess,
       .chainTrusted = false,
       .chainLogs = {kExpired, kFalse, kFalse},
       .korvane = false,
       .korvaneLogs = {kStart, kMakerLine, kExpired, kFalse},
       .hardened = true,
       .sameVersion = true},
      {.name = "signer without code-signing usage",
       .sign = signedBy("no-eku"),
       .change = Change::None,
       .object = true,
       .team = kMaker,
       .bundle = bundle,
       .infoLogs = {},
       .validity = errSecCSSignatureNotVerifiable,
       .chainTrusted = false,
       .chainLogs = {kNotCodeSigning, kFalse, kFalse},
       .korvane = false,
       .korvaneLogs =
           {kStart, kMakerLine,
            "ERR isKorvaneProcessToken: invalid signature. Error: the code signature cannot be "
            "verified: its signer is not a code-signing certificate"},
       .hardened = true,
       .sameVersion = true},
      {.name = "missing path",
       .sign = makerSigned(),
       .change = Change::Missing,
       .object = false,
       .team = std::nullopt,
       .bundle = std::nullopt,
       .infoLogs = {"ERR Failed to create static code for path {path}. Error: cannot find code "
                    "object on disk"},
       .validity = 0,
       .chainTrusted = false,
       .chainLogs = {"ERR Error creating static code: -67068"},
       .korvane = false,
       .korvaneLogs = {},
       .hardened = false,
       .sameVersion = false},
  };
}

// Expected lines may end in "*" (prefix match) and name the path as {path}.
void expectLines(const std::vector<std::string>& actual, std::vector<std::string> expected,
                 const std::string& path, const std::string& step) {
  SCOPED_TRACE(step);
  // A wrong count ends this helper before the loop could index past actual, and prints the whole
  // log. It leaves only the helper: the calling test goes on with its next step.
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (size_t i = 0; i < expected.size(); ++i) {
    // The list was passed by value, so the placeholder can be filled in here without changing the
    // row.
    std::string& e = expected[i];
    // Replaces the first placeholder only; 6 is the length of "{path}".
    if (auto at = e.find("{path}"); at != std::string::npos) e.replace(at, 6, path);
    if (!e.empty() && e.back() == '*') {
      // Searching backwards from position 0 can match only at the start, so the result is 0 for a
      // prefix and npos for anything else, even if the text occurs further on.
      EXPECT_EQ(actual[i].rfind(e.substr(0, e.size() - 1), 0), 0u) << actual[i];
    } else {
      EXPECT_EQ(actual[i], e);
    }
  }
}

// Runs between signing and the first check. Apart from Missing, a change touches either the
// program or its sidecar and leaves the other as signing left it, which ties the expected error to
// one cause.
void applyChange(Change change, const std::string& exe) {
  const std::string sidecar = exe + ".codesig";
  switch (change) {
    case Change::Unsigned:
      // The signature is held in the sidecar, so without it the program is still found but counts
      // as unsigned: errSecCSUnsigned, not a missing code object.
      fs::remove(sidecar);
      break;
    case Change::AppendByte: {
      // The byte goes at the end because the copy must still start for the peer checks. The
      // temporary stream closes with this statement, so the byte is in the file before anything
      // reads it.
      std::ofstream(exe, std::ios::app | std::ios::binary) << 'X';
      break;
    }
    case Change::DamagedSidecar:
      // The sidecar stays in place with unusable content, which must be reported differently from
      // no sidecar at all: errSecCSSignatureInvalid against errSecCSUnsigned.
      korv::test::writeFile(sidecar, "0\x82 not a signature");
      break;
    case Change::FlipSignatureByte: {
      // The signature value ends the DER: its last byte belongs to it.
      std::string der = korv::test::readFile(sidecar);
      // XOR with 1 changes the byte whatever it was, for example 0x40 to 0x41 and 0x41 to 0x40,
      // and keeps the length. The certificates stay readable, so the row expects the maker's team
      // with a failed signature, not a damaged one.
      der.back() = static_cast<char>(der.back() ^ 0x01);
      korv::test::writeFile(sidecar, der);
      break;
    }
    case Change::Missing:
      fs::remove(exe);
      fs::remove(sidecar);
      break;
    case Change::None:
      break;
  }
}

class CodeSignTable : public ::testing::Test {
 protected:
  void SetUp() override {
    korv::test::TestPki::get();
    capture_ = FoundationLogCapture::install();
  }
  // The logger object is global, so it is taken out here; otherwise lines from later tests would
  // go on reaching this capture.
  void TearDown() override { KRFoundationLogger::setLoggerObject(nullptr); }
  std::shared_ptr<FoundationLogCapture> capture_;
};

// Every row gets its own directory and process, so no file or sidecar carries over. A failed
// ASSERT in this body ends the whole table, while a failed EXPECT lets the remaining rows run.
TEST_F(CodeSignTable, DiskAndPeerChecks) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    korv::test::TempDir dir;
    dir.giveToTestUser();
    const std::string exe = korv::test::copyExecutable(dir.path(), "app");
    std::string error;
    ASSERT_TRUE(korv::test::signExecutable(exe, row.sign, &error)) << error;
    applyChange(row.change, exe);

    // From disk: Part of the browser check.
    capture_->clear();
    auto info = KRProcessSigningInfo::initWithProcessPath(exe);
    ASSERT_EQ(info != nullptr, row.object);
    if (info) {
      EXPECT_EQ(info->teamIdentifier(), row.team);
      EXPECT_EQ(info->bundleIdentifier(), row.bundle);
    }
    // Compared before the validity check below, so that lines from that check cannot be mistaken
    // for those of the three calls above.
    expectLines(capture_->lines(), row.infoLogs, exe, "signing information");
    if (info) {
      EXPECT_EQ(SecStaticCodeCheckValidity(info->staticCode(), kSecCSDefaultFlags), row.validity);
    }
    capture_->clear();
    // Takes the path and not the object, so it also runs for the missing file, where it has to
    // fail with a log line of its own.
    EXPECT_EQ(KRCertValidationUtil::validateCertificateChainForProcess(exe), row.chainTrusted);
    expectLines(capture_->lines(), row.chainLogs, exe, "chain");
    if (row.change == Change::Missing) continue;

    // As a running peer.
    korv::test::SpawnOptions options;
    options.args = {"30"};
    // Declared after the directory and so destroyed before it: the process ends before its files
    // are removed.
    korv::test::Child child(exe, options);
    // Until exec has happened the new pid still runs the test's own image, and a token taken then
    // would not describe the signed copy.
    ASSERT_TRUE(korv::test::waitForExec(child.pid(), exe));
    auto token = AuditToken::forProcess(child.pid());
    ASSERT_TRUE(token);
    capture_->clear();
    EXPECT_EQ(KRCodeSignValidator::isKorvaneProcessToken(*token), row.korvane);
    // Compared before the two remaining checks, whose lines would otherwise be mixed in.
    expectLines(capture_->lines(), row.korvaneLogs, exe, "isKorvaneProcessToken");
    EXPECT_EQ(KRCodeSignValidator::isHardenedProcessToken(*token), row.hardened);
    EXPECT_EQ(KRCodeSignValidator::isCurrentProcessVersionSameAsProcessByToken(*token),
              row.sameVersion);
  }
}

// A process that is gone, or a token whose start time belongs to another
// process, yields nothing: every check answers false.
TEST_F(CodeSignTable, TokensOfNoLongerRunningProcesses) {
  korv::test::TempDir dir;
  dir.giveToTestUser();
  const std::string exe = korv::test::copyExecutable(dir.path(), "app");
  ASSERT_TRUE(korv::test::signExecutable(exe, makerSigned()));

  korv::test::SpawnOptions options;
  options.args = {"30"};
  korv::test::Child live(exe, options);
  ASSERT_TRUE(korv::test::waitForExec(live.pid(), exe));
  auto liveToken = AuditToken::forProcess(live.pid());
  ASSERT_TRUE(liveToken);
  // Shows that copy and token are good to begin with, so the refusals below come from what is done
  // to the process or the token.
  ASSERT_TRUE(KRCodeSignValidator::isKorvaneProcessToken(*liveToken));

  // The process itself stays alive and the pid is right, so only the differing start time can make
  // the lookup fail.
  AuditToken reused = *liveToken;
  reused.val[7] += 1;  // the same pid, started at another time

  // Lives outside the block so that the token outlasts the process it was taken from.
  std::optional<AuditToken> exitedToken;
  {
    korv::test::Child exited(exe, options);
    ASSERT_TRUE(korv::test::waitForExec(exited.pid(), exe));
    exitedToken = AuditToken::forProcess(exited.pid());
    ASSERT_TRUE(exitedToken);
  }  // killed and reaped

  const std::string noGuest =
      "ERR SecStaticCode.create: Failed to copy guest with attributes. Error: host has no guest "
      "with the requested attributes (no such process)";
  for (const AuditToken& token : {reused, *exitedToken}) {
    capture_->clear();
    EXPECT_FALSE(KRCodeSignValidator::isKorvaneProcessToken(token));
    EXPECT_FALSE(KRCodeSignValidator::isHardenedProcessToken(token));
    EXPECT_FALSE(KRCodeSignValidator::isCurrentProcessVersionSameAsProcessByToken(token));
    // Three noGuest lines for three checks: each looks the process up for itself and stops there.
    // The start line belongs to the first check, and the last line is added by the version check.
    EXPECT_EQ(capture_->lines(),
              (std::vector<std::string>{kStart, noGuest, noGuest, noGuest,
                                        "ERR processInfo: Failed to fetch signing information"}));
  }
}

// The bytes that run decide, never the file the path names by now: a
// running image that is no longer the file at its path has no signature of
// its own, whatever now sits there.
TEST_F(CodeSignTable, RunningImageIsCheckedNotThePath) {
  korv::test::TempDir dir;
  dir.giveToTestUser();
  // An altered program runs; then a genuine signed one takes its path.
  const std::string exe = korv::test::copyExecutable(dir.path(), "app");
  std::ofstream(exe, std::ios::app | std::ios::binary) << "tampered";
  korv::test::SpawnOptions options;
  options.args = {"30"};
  korv::test::Child impostor(exe, options);
  ASSERT_TRUE(korv::test::waitForExec(impostor.pid(), exe));
  const std::string genuine = korv::test::copyExecutable(dir.path(), "genuine");
  ASSERT_TRUE(korv::test::signExecutable(genuine, makerSigned()));
  // Renaming gives the path to another file and leaves the one being run untouched, so the process
  // keeps executing the altered bytes while program and sidecar at its path are genuine.
  fs::rename(genuine + ".codesig", exe + ".codesig");
  fs::rename(genuine, exe);

  auto onDisk = KRProcessSigningInfo::initWithProcessPath(exe);
  ASSERT_TRUE(onDisk);
  // Confirms that a check by path would accept what is there now, which gives the refusals below
  // their meaning.
  EXPECT_EQ(SecStaticCodeCheckValidity(onDisk->staticCode(), kSecCSDefaultFlags), errSecSuccess);

  const std::string noCode =
      "ERR SecStaticCode.create: Failed to copy static code. Error: cannot find code object on "
      "disk";
  auto token = AuditToken::forProcess(impostor.pid());
  ASSERT_TRUE(token);
  capture_->clear();
  EXPECT_FALSE(KRProcessSigningInfo::initWithAuditToken(*token));
  // A single line: no code object is created for the running image, so no signature is read.
  EXPECT_EQ(capture_->lines(), std::vector<std::string>{noCode});
  EXPECT_FALSE(KRCodeSignValidator::isKorvaneProcessToken(*token));
  EXPECT_FALSE(KRCodeSignValidator::isHardenedProcessToken(*token));

  // A genuine program runs, and its path is then given to another file:
  // the signature beside the path is no longer the running image's.
  korv::test::Child real(exe, options);
  ASSERT_TRUE(korv::test::waitForExec(real.pid(), exe));
  auto realToken = AuditToken::forProcess(real.pid());
  ASSERT_TRUE(realToken);
  // The same token must be accepted here and refused after the rename, although neither the
  // process nor the sidecar changes in between.
  EXPECT_TRUE(KRCodeSignValidator::isKorvaneProcessToken(*realToken));
  const std::string other = korv::test::copyExecutable(dir.path(), "other", "/bin/true");
  // Only the program is replaced; the genuine copy's sidecar stays beside the path, as this case
  // needs.
  fs::rename(other, exe);
  EXPECT_FALSE(KRCodeSignValidator::isKorvaneProcessToken(*realToken));

  // A running image whose file was deleted: nothing on disk speaks for it.
  korv::test::Child deleted(korv::test::copyExecutable(dir.path(), "gone"), options);
  ASSERT_TRUE(korv::test::waitForExec(deleted.pid(), dir.path() + "/gone"));
  // Signing after the start is enough, because the signature goes into a separate file and the
  // running one stays in place. The acceptance below depends on that.
  ASSERT_TRUE(korv::test::signExecutable(dir.path() + "/gone", makerSigned()));
  auto deletedToken = AuditToken::forProcess(deleted.pid());
  ASSERT_TRUE(deletedToken);
  EXPECT_TRUE(KRCodeSignValidator::isKorvaneProcessToken(*deletedToken));
  fs::remove(dir.path() + "/gone");
  korv::test::copyExecutable(dir.path(), "gone");  // a new file, the old sidecar beside it
  // The new file is copied from the same source as the deleted one, so the old sidecar suits its
  // bytes too. Being another file than the running one is what must count.
  EXPECT_FALSE(KRCodeSignValidator::isKorvaneProcessToken(*deletedToken));
}

// An attacker swaps two sidecars by rename() in a tight loop while the
// running copy is checked again and again. Neither alone passes: one names
// the maker's team but was made for other bytes (its validity fails), the
// other is valid for these bytes but of another team. A check that took
// the team from one and the validity from the other would trust the peer;
// each check reads one sidecar once, so none does.
TEST_F(CodeSignTable, SidecarsSwappedDuringTheCheckNeverCombine) {
  korv::test::TempDir dir;
  dir.giveToTestUser();
  const std::string exe = korv::test::copyExecutable(dir.path(), "app");
  const std::string sidecar = exe + ".codesig";
  // The maker's team, for other bytes.
  const std::string elsewhere = korv::test::copyExecutable(dir.path(), "elsewhere", "/bin/true");
  ASSERT_TRUE(korv::test::signExecutable(elsewhere, makerSigned()));
  const std::string makerForOtherBytes = dir.path() + "/a.codesig";
  fs::rename(elsewhere + ".codesig", makerForOtherBytes);
  // Valid for these bytes, another team.
  ASSERT_TRUE(korv::test::signExecutable(exe, signedBy("other")));
  const std::string otherTeamValid = dir.path() + "/b.codesig";
  // Both sidecars are kept under names of their own, so the loop can put either in place again and
  // again.
  fs::copy_file(sidecar, otherTeamValid);

  korv::test::SpawnOptions options;
  options.args = {"60"};
  korv::test::Child child(exe, options);
  ASSERT_TRUE(korv::test::waitForExec(child.pid(), exe));
  auto token = AuditToken::forProcess(child.pid());
  ASSERT_TRUE(token);
  // Each file alone.
  for (const std::string& alone : {makerForOtherBytes, otherTeamValid}) {
    // The loop below proves something only if each sidecar is refused by itself; an accepted check
    // there could then come only from mixing the two.
    fs::copy_file(alone, sidecar, fs::copy_options::overwrite_existing);
    EXPECT_FALSE(KRCodeSignValidator::isKorvaneProcessToken(*token)) << alone;
  }

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // Uses the locals by reference and has to be joined before they go. An ASSERT between here and
  // the join would leave the test with the thread still joinable, which ends the whole program.
  std::thread swapper([&] {
    const std::string staged = dir.path() + "/staged.codesig";
    for (bool a = true; !stop.load(); a = !a) {
      ::unlink(staged.c_str());
      // A link makes the complete file appear under the staged name at once. It fails if that name
      // exists, hence the unlink before it. A failure ends the swapping, which then shows in the
      // swap count.
      if (::link((a ? makerForOtherBytes : otherTeamValid).c_str(), staged.c_str()) != 0) break;
      // Replaces the sidecar in one step, so a reader finds one file or the other and never a gap
      // or half a file. The alternation matters too: rename() does nothing when both names are
      // links to the same file.
      if (::rename(staged.c_str(), sidecar.c_str()) != 0) break;
      ++swaps;
    }
  });
  int trusted = 0;
  constexpr int kChecks = 300;
  for (int i = 0; i < kChecks; ++i) {
    if (KRCodeSignValidator::isKorvaneProcessToken(*token)) ++trusted;
  }
  // Set before the join, which would otherwise wait for a loop that does not end.
  stop = true;
  swapper.join();
  // More swaps than checks means more than one swap per check on average; with fewer, zero
  // accepted checks could be mere luck of timing.
  EXPECT_GT(swaps.load(), kChecks) << "the sidecars were hardly swapped; the case proves little";
  EXPECT_EQ(trusted, 0) << "trusted " << trusted << " of " << kChecks << " checks";
}

}  // namespace

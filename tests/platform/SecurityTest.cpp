// The Security-framework stand-in: the sidecar format, signing, status
// texts and trust evaluation edge cases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "platform/security/CodeSignature.h"
#include "platform/security/Security.h"
#include "support/SigningFixtures.h"
#include "support/TestSupport.h"

using namespace korv::security;

namespace {

SigningRequest requestFor(const std::string& exe, const std::string& leaf = "maker") {
  const auto& pki = korv::test::TestPki::get();
  SigningRequest r;
  r.executablePath = exe;
  r.certificatePem = korv::test::readFile(pki.certificate(leaf));
  r.privateKeyPem = korv::test::readFile(pki.key(leaf));
  r.chainPem = korv::test::readFile(pki.chain());
  r.identifier = "com.example.app";
  return r;
}

OSStatus signingInfoStatus(const std::string& exe, fnd::Dictionary* info = nullptr) {
  SecStaticCodeRef code;
  EXPECT_EQ(SecStaticCodeCreateWithPath(fnd::URL{exe}, 0, &code), errSecSuccess);
  fnd::Dictionary ignored;
  return SecCodeCopySigningInformation(code, kSecCSSigningInformation, info ? info : &ignored);
}

// Everything a code object answers, in a form two objects can compare.
struct Answers {
  std::vector<OSStatus> infoStatus;  // by flags 0, signing, dynamic
  std::optional<std::string> identifier;
  std::optional<std::string> team;
  std::optional<fnd::Dictionary> infoPlist;
  std::optional<uint64_t> flags;
  std::vector<std::string> certificates;  // subjects, signer first
  OSStatus validity = 0;
  bool operator==(const Answers&) const = default;
};

Answers answersOf(const SecStaticCodeRef& code) {
  Answers a;
  fnd::Dictionary all;
  for (SecCSFlags flags :
       {kSecCSDefaultFlags, kSecCSSigningInformation, kSecCSDynamicInformation}) {
    fnd::Dictionary info;
    a.infoStatus.push_back(SecCodeCopySigningInformation(code, flags, &info));
    all.insert(info.begin(), info.end());
  }
  if (auto v = fnd::findString(all, kSecCodeInfoIdentifier)) a.identifier = *v;
  if (auto v = fnd::findString(all, kSecCodeInfoTeamIdentifier)) a.team = *v;
  if (auto v = fnd::findDictionary(all, kSecCodeInfoPList)) a.infoPlist = *v;
  if (auto v = fnd::find(all, kSecCodeInfoFlags); v && v->number()) {
    a.flags = v->number()->uint64Value();
  }
  if (auto v = fnd::find(all, kSecCodeInfoCertificates); v && v->array()) {
    for (const auto& c : *v->array()) {
      a.certificates.push_back(certificateFromValue(c)->subjectSummary());
    }
  }
  a.validity = SecStaticCodeCheckValidity(code, kSecCSDefaultFlags);
  return a;
}

SecStaticCodeRef codeAt(const std::string& exe) {
  SecStaticCodeRef code;
  EXPECT_EQ(SecStaticCodeCreateWithPath(fnd::URL{exe}, 0, &code), errSecSuccess);
  return code;
}

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override { exe_ = korv::test::copyExecutable(dir_.path(), "app", "/bin/true"); }
  korv::test::TempDir dir_;
  std::string exe_;
};

TEST_F(SecurityTest, CodeDirectoryRoundTripAndRejects) {
  CodeDirectory cd;
  cd.identifier = "com.example.app";
  cd.teamIdentifier = "TEAM000001";
  cd.flags = 0x10000;
  cd.sha256 = std::string(64, 'a');
  cd.infoPlist = fnd::Dictionary{
      {"CFBundleShortVersionString", fnd::Value("4.6")},
      {"Nested",
       fnd::Value(fnd::Array{fnd::Value(true), fnd::Value(int64_t{-3}), fnd::Value("q\"uote\n")})}};
  auto json = encodeCodeDirectory(cd);
  ASSERT_TRUE(json);
  auto back = decodeCodeDirectory(*json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identifier, cd.identifier);
  EXPECT_EQ(back->flags, cd.flags);
  EXPECT_EQ(back->infoPlist, cd.infoPlist);
  EXPECT_FALSE(back->entitlements);

  const std::string sha(64, '0');
  const std::vector<std::string> bad{
      "",
      "[]",
      R"({"format":"korv-codesig-1","identifier":"a","teamIdentifier":"T","flags":0})",
      R"({"format":"other","identifier":"a","teamIdentifier":"T","flags":0,"sha256":")" + sha +
          "\"}",
      R"({"format":"korv-codesig-1","identifier":"a","teamIdentifier":"T","flags":-1,"sha256":")" +
          sha + "\"}",
      R"({"format":"korv-codesig-1","identifier":"a","teamIdentifier":"T","flags":0,"sha256":"ABC"})",
      R"({"format":"korv-codesig-1","identifier":"a","teamIdentifier":"T","flags":0,"sha256":")" +
          sha + R"(","infoPlist":[]})",
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const auto& text : bad) {
    auto decoded = decodeCodeDirectory(text);
    ASSERT_FALSE(decoded) << text.substr(0, 80);
    EXPECT_FALSE(decoded.error().empty());
  }
}

TEST_F(SecurityTest, DamagedOrHostileSidecars) {
  ASSERT_TRUE(signCode(requestFor(exe_)));
  fnd::Dictionary info;
  ASSERT_EQ(signingInfoStatus(exe_, &info), errSecSuccess);
  const std::string good = korv::test::readFile(exe_ + ".codesig");

  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases{
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"larger than any signature", good + std::string(kMaxSidecarBytes, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korv::test::writeFile(exe_ + ".codesig", c.content);
    EXPECT_EQ(signingInfoStatus(exe_), errSecCSSignatureInvalid);
    SecStaticCodeRef code;
    ASSERT_EQ(SecStaticCodeCreateWithPath(fnd::URL{exe_}, 0, &code), errSecSuccess);
    EXPECT_EQ(SecStaticCodeCheckValidity(code, 0), errSecCSSignatureInvalid);
  }

  // An Info dictionary nested beyond any real one is refused when read.
  auto request = requestFor(exe_);
  fnd::Dictionary deep{{"leaf", fnd::Value("x")}};
  for (int i = 0; i < 40; ++i) deep = fnd::Dictionary{{"d", fnd::Value(deep)}};
  request.infoPlist = deep;
  ASSERT_TRUE(signCode(request));
  EXPECT_EQ(signingInfoStatus(exe_), errSecCSSignatureInvalid);
}

// A sidecar is read as the one regular file at its name: a symbolic link
// there (whoever owns the folder could point it anywhere), a FIFO or a
// folder is no signature.
TEST_F(SecurityTest, SidecarThatIsNoRegularFileIsRefused) {
  const std::string other = korv::test::copyExecutable(dir_.path(), "other", "/bin/true");
  ASSERT_TRUE(signCode(requestFor(other)));
  const std::string sidecar = exe_ + ".codesig";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases{
      {"symbolic link to a valid signature",
       [&] { std::filesystem::create_symlink(other + ".codesig", sidecar); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(sidecar.c_str(), 0644), 0); }},
      {"folder", [&] { std::filesystem::create_directory(sidecar); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(sidecar);
    c.make();
    EXPECT_EQ(signingInfoStatus(exe_), errSecCSSignatureInvalid);
    EXPECT_EQ(SecStaticCodeCheckValidity(codeAt(exe_), 0), errSecCSSignatureInvalid);
  }
}

// A code object reads its executable and sidecar once, when it is made:
// whatever is renamed over either afterwards, every answer (team, validity,
// certificates, identifier, flags, Info dictionary) is still that of the
// first read, so no check can combine a team from one sidecar with the
// validity of another. A code object made after the change sees it.
TEST_F(SecurityTest, EveryAnswerComesFromTheFirstRead) {
  const std::string sidecar = exe_ + ".codesig";
  auto signedAs = [&](const std::string& leaf, const std::string& from) {
    const std::string path = korv::test::copyExecutable(dir_.path(), leaf + "-prog", from);
    auto request = requestFor(path, leaf);
    request.identifier = "com." + leaf + ".prog";
    request.flags = leaf == "maker" ? kSecCodeSignatureRuntime : 0;
    request.infoPlist = fnd::Dictionary{{"CFBundleIdentifier", fnd::Value(request.identifier)}};
    EXPECT_TRUE(signCode(request));
    return path;
  };
  auto renameOver = [](const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
  };
  struct Case {
    const char* name;
    bool signedAtFirst;
    std::function<void()> change;
  };
  const std::vector<Case> cases{
      {"another team's valid sidecar renamed over it", true,
       [&] {
         // Valid for these very bytes, signed by another team.
         const std::string again = korv::test::copyExecutable(dir_.path(), "same", "/bin/true");
         auto request = requestFor(again, "other");
         ASSERT_TRUE(signCode(request));
         renameOver(again + ".codesig", sidecar);
       }},
      {"a damaged sidecar renamed over it", true,
       [&] {
         korv::test::writeFile(sidecar + ".new", "0\x82 not a signature");
         renameOver(sidecar + ".new", sidecar);
       }},
      {"the sidecar removed", true, [&] { ASSERT_EQ(::unlink(sidecar.c_str()), 0); }},
      {"a symbolic link to another signature put in its place", true,
       [&] {
         const std::string p = signedAs("google", "/bin/true");
         ASSERT_EQ(::unlink(sidecar.c_str()), 0);
         std::filesystem::create_symlink(p + ".codesig", sidecar);
       }},
      {"another executable renamed over it", true,
       [&] { renameOver(signedAs("other", "/bin/false"), exe_); }},
      {"another signed program, executable and sidecar, renamed over both", true,
       [&] {
         const std::string p = signedAs("google", "/bin/false");
         renameOver(p + ".codesig", sidecar);
         renameOver(p, exe_);
       }},
      {"a signature appearing beside unsigned code", false,
       [&] {
         const std::string again = korv::test::copyExecutable(dir_.path(), "same", "/bin/true");
         ASSERT_TRUE(signCode(requestFor(again, "maker")));
         renameOver(again + ".codesig", sidecar);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exe_ = korv::test::copyExecutable(dir_.path(), "app", "/bin/true");
    std::filesystem::remove(sidecar);
    if (c.signedAtFirst) {
      auto request = requestFor(exe_);
      request.flags = kSecCodeSignatureRuntime;
      request.infoPlist = fnd::Dictionary{{"CFBundleIdentifier", fnd::Value("com.example.app")}};
      ASSERT_TRUE(signCode(request));
    }
    const Answers before = answersOf(codeAt(exe_));
    const SecStaticCodeRef code = codeAt(exe_);
    c.change();
    EXPECT_EQ(answersOf(code), before);
    EXPECT_NE(answersOf(codeAt(exe_)), before) << "the change changed nothing";
  }
}

TEST_F(SecurityTest, SigningRefusesWhatCannotMakeASignature) {
  auto mismatched = requestFor(exe_);
  mismatched.privateKeyPem = korv::test::readFile(korv::test::TestPki::get().key("other"));
  auto missing = requestFor(dir_.path() + "/none");
  auto badChain = requestFor(exe_);
  badChain.chainPem = "not a certificate";
  for (const auto& request : {mismatched, missing, badChain}) {
    auto signedCode = signCode(request);
    ASSERT_FALSE(signedCode);
    EXPECT_FALSE(signedCode.error().empty());
  }
  EXPECT_FALSE(korv::test::readFile(exe_ + ".codesig").size());
}

TEST_F(SecurityTest, TrustInputsAndStatusTexts) {
  auto policy = SecPolicyCreateBasicX509();
  SecTrustRef trust;
  EXPECT_EQ(SecTrustCreateWithCertificates(fnd::Value(fnd::Array{}), policy, &trust), errSecParam);
  EXPECT_EQ(SecTrustCreateWithCertificates(fnd::Value(fnd::Array{fnd::Value("x")}), policy, &trust),
            errSecParam);
  EXPECT_EQ(SecTrustCreateWithCertificates(fnd::Value("x"), policy, &trust), errSecParam);
  EXPECT_FALSE(trust);

  // One certificate alone: the trusted leaf's chain cannot be completed
  // without its intermediate.
  ASSERT_TRUE(signCode(requestFor(exe_, "google")));
  fnd::Dictionary info;
  ASSERT_EQ(signingInfoStatus(exe_, &info), errSecSuccess);
  const fnd::Array& certs = *fnd::find(info, kSecCodeInfoCertificates)->array();
  ASSERT_EQ(SecTrustCreateWithCertificates(certs[0], policy, &trust), errSecSuccess);
  std::optional<fnd::Error> error;
  EXPECT_FALSE(SecTrustEvaluateWithError(trust, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), errSecNotTrusted);
  ASSERT_EQ(SecTrustCreateWithCertificates(fnd::Value(certs), policy, &trust), errSecSuccess);
  error.reset();
  EXPECT_TRUE(SecTrustEvaluateWithError(trust, &error));
  EXPECT_FALSE(error);

  std::set<std::string> texts;
  for (OSStatus s : {errSecParam, errSecCSStaticCodeNotFound, errSecCSUnsupportedGuestAttributes,
                     errSecCSInvalidAttributeValues, errSecCSNoSuchCode, errSecCSUnsigned,
                     errSecCSSignatureFailed, errSecCSSignatureNotVerifiable,
                     errSecCSBadObjectFormat, errSecCSSignatureInvalid, errSecCSStaticCodeChanged,
                     errSecNotTrusted, errSecCertificateExpired}) {
    texts.insert(SecCopyErrorMessageString(s));
  }
  EXPECT_EQ(texts.size(), 13u);
  EXPECT_EQ(SecCopyErrorMessageString(-1), "OSStatus -1");
}

// The chain of a code signature is judged for code signing: a leaf issued
// for anything else (here a web server's) signs no code, however trusted its
// root. The basic X.509 policy alone cannot tell.
TEST_F(SecurityTest, CodeSigningPolicyRefusesALeafOfAnotherUsage) {
  struct Case {
    const char* leaf;
    bool basic;
    bool codeSigning;
  };
  for (const Case& c : {Case{"maker", true, true}, Case{"no-eku", true, false}}) {
    SCOPED_TRACE(c.leaf);
    ASSERT_TRUE(signCode(requestFor(exe_, c.leaf)));
    fnd::Dictionary info;
    ASSERT_EQ(signingInfoStatus(exe_, &info), errSecSuccess);
    const fnd::Value certs = *fnd::find(info, kSecCodeInfoCertificates);
    SecTrustRef basic, codeSigning;
    ASSERT_EQ(SecTrustCreateWithCertificates(certs, SecPolicyCreateBasicX509(), &basic),
              errSecSuccess);
    ASSERT_EQ(SecTrustCreateWithCertificates(certs, SecPolicyCreateCodeSigning(), &codeSigning),
              errSecSuccess);
    EXPECT_EQ(SecTrustEvaluateWithError(basic, nullptr), c.basic);
    std::optional<fnd::Error> error;
    EXPECT_EQ(SecTrustEvaluateWithError(codeSigning, &error), c.codeSigning);
    if (!c.codeSigning) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), errSecInvalidExtendedKeyUsage);
    }
  }
}

// Pinned anchors replace the default store, and whatever the environment
// names with it: a chain counts only when it ends in one of them.
TEST_F(SecurityTest, PinnedAnchorsIgnoreTheEnvironmentsStore) {
  const auto& pki = korv::test::TestPki::get();
  ASSERT_TRUE(signCode(requestFor(exe_, "maker")));
  fnd::Dictionary info;
  ASSERT_EQ(signingInfoStatus(exe_, &info), errSecSuccess);
  SecTrustRef trust;
  ASSERT_EQ(SecTrustCreateWithCertificates(*fnd::find(info, kSecCodeInfoCertificates),
                                           SecPolicyCreateCodeSigning(), &trust),
            errSecSuccess);
  // SSL_CERT_FILE names the test root (TestPki), so the default store
  // trusts the chain ...
  EXPECT_EQ(trustAnchorsFile(), "") << "these cases assume the default build";
  EXPECT_TRUE(evaluateTrustWithAnchors(trust, "", nullptr));
  // ... while anchors pinned to another root do not, and the right root
  // pinned does.
  std::optional<fnd::Error> error;
  EXPECT_FALSE(evaluateTrustWithAnchors(trust, pki.certificate("untrusted-root-ca"), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), errSecNotTrusted);
  EXPECT_TRUE(evaluateTrustWithAnchors(trust, pki.certificate("root-ca"), nullptr));
  EXPECT_FALSE(evaluateTrustWithAnchors(trust, dir_.path() + "/missing.pem", nullptr));
}

// Which code speaks for a running guest. Only an image that root's update
// deleted, replaced on its own file system under a path root alone
// controls, is judged by the file now at the path; every other way of no
// longer being the file at the path is a change.
TEST(GuestCodeSourceTest, OnlyARootUpdateLetsTheFileAtThePathSpeak) {
  // The facts of a browser image root replaced under root's folder.
  GuestImageFacts updated;
  updated.imageReadable = true;
  updated.hasPath = true;
  updated.imageDeleted = true;
  updated.imageOwnedByRoot = true;
  updated.rootControlsPath = true;
  updated.sameFileSystem = true;
  struct Case {
    const char* name;
    std::function<void(GuestImageFacts&)> change;
    GuestCodeSource expected;
  } cases[] = {
      {"updated by root", [](GuestImageFacts&) {}, GuestCodeSource::FileAtPath},
      {"hidden image", [](GuestImageFacts& f) { f.imageReadable = false; },
       GuestCodeSource::NotFound},
      {"no path", [](GuestImageFacts& f) { f.hasPath = false; }, GuestCodeSource::NotFound},
      {"the path names the image, in a user's folder",
       [](GuestImageFacts& f) {
         f = GuestImageFacts{};
         f.imageReadable = f.hasPath = f.pathNamesImage = true;
       },
       GuestCodeSource::RunningImage},
      {"deleted in a user's folder", [](GuestImageFacts& f) { f.rootControlsPath = false; },
       GuestCodeSource::Changed},
      {"a user's image in root's folder", [](GuestImageFacts& f) { f.imageOwnedByRoot = false; },
       GuestCodeSource::Changed},
      {"the file at the path on another file system",
       [](GuestImageFacts& f) { f.sameFileSystem = false; }, GuestCodeSource::Changed},
      {"replaced, the image still linked elsewhere",
       [](GuestImageFacts& f) { f.imageDeleted = false; }, GuestCodeSource::Changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuestImageFacts facts = updated;
    c.change(facts);
    EXPECT_EQ(guestCodeSource(facts), c.expected);
  }
}

}  // namespace

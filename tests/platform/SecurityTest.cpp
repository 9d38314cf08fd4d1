// The Security-framework stand-in: the sidecar format, signing, status
// texts and trust evaluation edge cases.
#include <gtest/gtest.h>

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
  for (OSStatus s :
       {errSecParam, errSecCSStaticCodeNotFound, errSecCSUnsupportedGuestAttributes,
        errSecCSInvalidAttributeValues, errSecCSNoSuchCode, errSecCSUnsigned,
        errSecCSSignatureFailed, errSecCSSignatureNotVerifiable, errSecCSBadObjectFormat,
        errSecCSSignatureInvalid, errSecNotTrusted, errSecCertificateExpired}) {
    texts.insert(SecCopyErrorMessageString(s));
  }
  EXPECT_EQ(texts.size(), 12u);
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

}  // namespace

// korv-codesign --verify and --display: what an administrator asks of a
// signature without starting the host.
//
// --verify runs the checks the host runs, through the host's own entry
// points (KRProcessSigningInfo, SecStaticCodeCheckValidity and
// KRCertValidationUtil), so a change there changes this command with it:
//
//   signature        the sidecar exists, parses, and its CMS signature
//                    verifies against the embedded signer (code-signing
//                    usage, team of the code directory = the signer's OU)
//   executable hash  the executable's bytes now = the hash that was signed
//   chain            the signer's chain is trusted by the system store
//   identifier       (--identifier) the Info dictionary's CFBundleIdentifier,
//                    the identifier the host compares
//   team             (--team) the signer's team, as the host reads it
//   runtime          (--require-runtime) the hardened-runtime flag
//
// Each failed check is one line "<executable>: <check>: <reason>". The
// explanations (which part of the validity check failed, why the chain was
// refused) come from the same code: the host's log lines of the failed call
// are captured and the parsed signature is examined; the verdict is always
// the host entry point's.
//
// Thread safety: single-threaded command-line code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"
#include "platform/security/CertificateRenewal.h"

namespace korv::tools {

struct VerifyRequest {
  std::string executable;
  std::optional<std::string> identifier;
  std::optional<std::string> team;
  bool requireRuntime = false;
};

struct VerifyResult {
  std::vector<std::string> failures;  // one line per failed check
  std::vector<std::string> notes;     // the host code's log lines, for --verbose
  bool ok() const { return failures.empty(); }
};

VerifyResult verifyCode(const VerifyRequest& request);

// The signature's content as text, one "Key=value" line per field; a
// failure when there is no readable signature.
korv::Result<std::string> displayCode(const std::string& executable);

// "runtime", "adhoc|0x40" ...: the names of a flags word, unknown bits in hex.
std::string flagNames(uint32_t flags);

// What would make the host refuse a signature by this signer, known before
// anything is written: a certificate outside its validity period, one
// without the code-signing usage, or a browser's bundle identifier (the
// Info dictionary's, else the code identifier) signed by another team than
// the one the host accepts for it. Empty when none.
std::vector<std::string> signerProblems(const std::string& certificatePem,
                                        const std::string& bundleIdentifier,
                                        const std::optional<std::string>& team);

// The required team when `bundleIdentifier` is a browser the host accepts.
std::optional<std::string> acceptedBrowserTeam(const std::string& bundleIdentifier);

// "the signing certificate "<subject>" expires on <date> (in N days)" when
// the signer of EXECUTABLE's signature, or the PEM certificate given, ends
// within korv::security::kRenewalWarningDays; nothing otherwise.
std::optional<std::string> expiryWarning(const std::string& executable);
std::optional<std::string> expiryWarningForPem(const std::string& certificatePem);

}  // namespace korv::tools

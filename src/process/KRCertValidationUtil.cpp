/*
 * Evaluates a signing certificate chain in three stages, each feeding the next: a path becomes a
 * static code, the static code yields its certificates, and the certificates are evaluated under
 * the code-signing policy. A failure at any stage is logged and answers false, so only the log
 * tells an untrusted chain from one that could not be read.
 */
#include "process/KRCertValidationUtil.h"

#include "logging/KRFoundationLogger.h"
#include "platform/security/Security.h"

using namespace korv::security;

namespace {

void logResult(bool result) {
  KRFoundationLogger::info(std::string("Validate certificate trust result: ") +
                           (result ? "true" : "false"));
}

}  // namespace

bool KRCertValidationUtil::validateCertificateChainForProcess(const std::string& path) {
  // A file URL cannot be made from an empty path.
  if (path.empty()) {
    KRFoundationLogger::error("Error creating URL for process path");
    return false;
  }
  SecStaticCodeRef code;
  OSStatus status = SecStaticCodeCreateWithPath(fnd::URL{path}, kSecCSDefaultFlags, &code);
  if (status != errSecSuccess || !code) {
    KRFoundationLogger::errorFormat("Error creating static code: %d", status);
    return false;
  }
  return validateCertificateChainForStaticCode(code);
}

bool KRCertValidationUtil::validateCertificateChainForStaticCode(const SecStaticCodeRef& code) {
  if (!code) {
    KRFoundationLogger::errorFormat("Error creating static code: %d", errSecCSStaticCodeNotFound);
    return false;
  }
  fnd::Dictionary information;
  OSStatus status = SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information);
  if (status != errSecSuccess) {
    KRFoundationLogger::errorFormat("Error obtaining signing information: %d", status);
    return false;
  }
  // Success above does not promise that certificates are present; a missing entry is refused here
  // rather than evaluated.
  const fnd::Value* certificates = fnd::find(information, kSecCodeInfoCertificates);
  if (!certificates) {
    KRFoundationLogger::error("Error retrieving certificates");
    return false;
  }
  const bool result = validateCertificateChainFor(*certificates);
  logResult(result);
  return result;
}

bool KRCertValidationUtil::validateCertificateChainFor(const fnd::Value& certificates) {
  // Code signing, not merely X.509: a certificate issued for anything else
  // (a web server's, say) signs no code.
  SecPolicyRef policy = SecPolicyCreateCodeSigning();
  SecTrustRef trust;
  OSStatus status = SecTrustCreateWithCertificates(certificates, policy, &trust);
  // Starts false, so only a completed evaluation can turn it true; both failure branches still
  // reach the result line below.
  bool result = false;
  if (status != errSecSuccess) {
    KRFoundationLogger::error("Error creating trust: " + SecCopyErrorMessageString(status) + "(" +
                              std::to_string(status) + ")");
  } else if (!trust) {
    KRFoundationLogger::error("Error: Trust object is nil");
  } else {
    // The return value alone decides the answer; the error only supplies the reason for the log.
    std::optional<fnd::Error> error;
    result = SecTrustEvaluateWithError(trust, &error);
    if (error) KRFoundationLogger::error("Error evaluating trust: " + error->description());
  }
  logResult(result);
  return result;
}

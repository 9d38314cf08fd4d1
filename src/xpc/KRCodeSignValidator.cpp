#include "xpc/KRCodeSignValidator.h"

#include <fcntl.h>
#include <unistd.h>

#include "korv/BuildSettings.h"
#include "logging/KRFoundationLogger.h"
#include "platform/bundle/MainBundle.h"
#include "platform/foundation/FileHandle.h"
#include "platform/security/PathControl.h"
#include "process/KRCertValidationUtil.h"
#include "process/KRProcessSigningInfo.h"
#include "process/KRServiceLocation.h"

using namespace korv::security;

namespace {

// True when this process may open the running image of `pid` (Linux allows
// it for the same user's processes, or to a privileged caller).
bool imageReadable(pid_t pid) {
  const korv::foundation::FileHandle image(
      ::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  return image.valid();
}

bool stillRunning(const korv::security::AuditToken& token) {
  auto start = korv::security::processStartTime(token.pid());
  return start && static_cast<uint32_t>(*start) == token.pidVersion();
}

}  // namespace

SecStaticCodeRef KRCodeSignValidator::peerStaticCode(const korv::security::AuditToken& token) {
  if (token.euid() != 0 || !stillRunning(token) || imageReadable(token.pid())) {
    return createStaticCode(fnd::Data{token.bytes()});
  }
  // A root peer whose image is hidden: the service, as the privileged
  // connection established. Its code is what root installed at the
  // service's path, which counts only while root alone controls that file.
  // The executable and its sidecar are opened through the directory the
  // check walked to and holds, never through the path text again.
  const std::string path = KRServiceLocation::executablePath();
  auto controlled = openControlledPath(path, FileKind::Regular, 0);
  if (!controlled) {
    KRFoundationLogger::error("KRCodeSignValidator: the service executable is not root's alone: " +
                              controlled.error());
    return nullptr;
  }
  return KRProcessSigningInfo::staticCodeAt(controlled->directory(), controlled->name(), path);
}

bool KRCodeSignValidator::isKorvaneProcessToken(const korv::security::AuditToken& token) {
  KRFoundationLogger::info("Starting Korvane Process Token Validation");
  auto info = KRProcessSigningInfo::initWithStaticCode(peerStaticCode(token));
  if (!info) return false;
  auto team = info->teamIdentifier();
  KRFoundationLogger::info("isKorvaneProcessToken: " + team.value_or("N/A"));
  if (!team || *team != korv::build::kTeamIdentifier) return false;

  // The team above is only what the signature claims. It counts when the
  // signature holds for the image that runs and its chain is trusted.
  OSStatus status = SecStaticCodeCheckValidity(info->staticCode(), kSecCSDefaultFlags);
  if (status != errSecSuccess) {
    KRFoundationLogger::error("isKorvaneProcessToken: invalid signature. Error: " +
                              SecCopyErrorMessageString(status));
    return false;
  }
  auto signing = info->signingInfoUsing(kSecCSSigningInformation);
  const fnd::Value* certificates =
      signing ? fnd::find(*signing, kSecCodeInfoCertificates) : nullptr;
  if (!certificates) {
    KRFoundationLogger::error("isKorvaneProcessToken: no signing certificates");
    return false;
  }
  return KRCertValidationUtil::validateCertificateChainFor(*certificates);
}

bool KRCodeSignValidator::isHardenedProcessToken(const korv::security::AuditToken& token) {
  auto code = peerStaticCode(token);
  if (!code) return false;
  auto info = signingInformation(code, kSecCSDynamicInformation);
  if (!info) return false;
  const fnd::Value* flags = fnd::find(*info, kSecCodeInfoFlags);
  if (!flags || !flags->number() || !flags->number()->fitsUInt32()) return false;
  return (flags->number()->uint64Value() & kSecCodeSignatureRuntime) != 0;
}

bool KRCodeSignValidator::isCurrentProcessVersionSameAsProcessByToken(
    const korv::security::AuditToken& token) {
  auto own = korv::bundle::MainBundle::infoString("CFBundleShortVersionString");
  if (!own) return false;
  auto peer = processInfo(peerStaticCode(token));
  if (!peer) return false;
  auto version = fnd::findString(*peer, "CFBundleShortVersionString");
  return version && *version == *own;
}

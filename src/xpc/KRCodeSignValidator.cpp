#include "xpc/KRCodeSignValidator.h"

#include "korv/BuildSettings.h"
#include "logging/KRFoundationLogger.h"
#include "platform/bundle/MainBundle.h"
#include "process/KRCertValidationUtil.h"
#include "process/KRProcessSigningInfo.h"

using namespace korv::security;

bool KRCodeSignValidator::isKorvaneProcessToken(const korv::platform::AuditToken& token) {
  KRFoundationLogger::info("Starting Korvane Process Token Validation");
  auto info = KRProcessSigningInfo::initWithAuditToken(token);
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

bool KRCodeSignValidator::isHardenedProcessToken(const korv::platform::AuditToken& token) {
  auto info = signingInformation(token, kSecCSDynamicInformation);
  if (!info) return false;
  const fnd::Value* flags = fnd::find(*info, kSecCodeInfoFlags);
  if (!flags || !flags->number() || !flags->number()->fitsUInt32()) return false;
  return (flags->number()->uint64Value() & kSecCodeSignatureRuntime) != 0;
}

bool KRCodeSignValidator::isCurrentProcessVersionSameAsProcessByToken(
    const korv::platform::AuditToken& token) {
  auto own = korv::platform::MainBundle::infoString("CFBundleShortVersionString");
  if (!own) return false;
  auto peer = processInfo(token);
  if (!peer) return false;
  auto version = fnd::findString(*peer, "CFBundleShortVersionString");
  return version && *version == *own;
}

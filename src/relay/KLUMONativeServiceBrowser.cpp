// The parent-browser check: the process that started the host must be
// Google Chrome or Microsoft Edge, with an intact code signature of its
// maker and a trusted certificate chain. Every check runs and raises its own
// event, so the service sees all that was wrong, not only the first thing.
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "events/KREvents.h"
#include "platform/security/AuditToken.h"
#include "platform/security/Security.h"
#include "process/KRCertValidationUtil.h"
#include "process/KRProcessSigningInfo.h"
#include "process/KRSystemUtilsMac.h"
#include "relay/AcceptedBrowsers.h"
#include "relay/KLUMONativeService.h"
#include "utils/LoggingHooks.h"

namespace {

using korv::relay::AcceptedBrowser;
using korv::relay::kChrome;
using korv::relay::kEdge;

bool isBundle(const std::optional<std::string>& bundle, const AcceptedBrowser& browser) {
  return bundle && *bundle == browser.bundleIdentifier;
}

bool isBrowser(const std::optional<std::string>& bundle, const std::optional<std::string>& team,
               const AcceptedBrowser& browser) {
  return isBundle(bundle, browser) && team && *team == browser.teamIdentifier;
}

}  // namespace

// Every check runs and raises its own event; `chainTrusted` evaluates the
// chain of the same code `info` describes (null when there is none).
bool KLUMONativeService::verifyCallerSigning(const std::shared_ptr<KRProcessSigningInfo>& info,
                                             const std::function<bool()>& chainTrusted) {
  const std::string id(korv::events::kKeyId);
  try {
    // Signature: the executable must still match what was signed.
    const bool signatureValid =
        info && korv::security::SecStaticCodeCheckValidity(info->staticCode(),
                                                           korv::security::kSecCSDefaultFlags) ==
                    korv::security::errSecSuccess;

    const bool trusted = chainTrusted();
    if (!trusted) sendKEventsToLUMO(korv::events::na_rum_browser_trust_e_nosignature, id, "");

    const std::optional<std::string> bundle = info ? info->bundleIdentifier() : std::nullopt;
    const std::optional<std::string> team = info ? info->teamIdentifier() : std::nullopt;
    if (!isBundle(bundle, kChrome) && !isBundle(bundle, kEdge)) {
      sendKEventsToLUMO(korv::events::na_rum_browser_not_configured, id, bundle.value_or(""));
    }

    if (signatureValid && trusted &&
        (isBrowser(bundle, team, kChrome) || isBrowser(bundle, team, kEdge))) {
      KRLOG_DBG("KRumApp::verifyCallerProcess verification success");
      return true;
    }
  } catch (const std::exception& e) {
    KRLOG_ERR("KRumApp::verifyCallerProcess exception: %s", e.what());
  }
  return callerRefused();
}

bool KLUMONativeService::callerRefused() {
  KRLOG_DBG("KRumApp::verifyCallerProcess verification failed");
  sendKEventsToLUMO(korv::events::na_rum_browser_process_validation_fail,
                    std::string(korv::events::kKeyId), "");
  return false;
}

bool KLUMONativeService::verifyCallerProcess() {
  KORV_DCHECK_CALLED_ON_VALID_SEQUENCE(mainSequence_);
  return verifyCallerProcessWithPid(environment_->parentProcess());
}

bool KLUMONativeService::verifyCallerProcessAtPath(const std::string& parentPath) {
  if (parentPath.empty()) return false;
  // One code object answers the signature, the chain and the identifiers,
  // so they all describe the one sidecar it read. Without one, the chain
  // check on the path logs why there is no code (and the signature already
  // counts as invalid, whatever that check finds).
  const auto info = KRProcessSigningInfo::initWithProcessPath(parentPath);
  return verifyCallerSigning(info, [&] {
    return info ? KRCertValidationUtil::validateCertificateChainForStaticCode(info->staticCode())
                : KRCertValidationUtil::validateCertificateChainForProcess(parentPath);
  });
}

bool KLUMONativeService::verifyCallerProcessWithPid(pid_t pid) {
  // The path only tells whether there is a parent to check; the running
  // image decides. A hidden image (another user's process) has no path but
  // is a parent all the same.
  const std::string path = KRSystemUtilsMac::getPidPathWithPid(pid);
  const auto token = korv::security::AuditToken::forProcess(pid);
  if (path.empty() && !token) return false;
  // A browser outlives the package manager's update of its executable: the
  // image it runs is then deleted, and the file root installed at its path
  // speaks for it. An image that is no longer the file at its path in any
  // other way is an executable changed after it was signed.
  std::shared_ptr<KRProcessSigningInfo> info;
  korv::security::OSStatus status = korv::security::errSecSuccess;
  if (token) info = KRProcessSigningInfo::initWithInstalledCodeOfAuditToken(*token, &status);
  if (!info && status == korv::security::errSecCSStaticCodeChanged) return callerRefused();
  return verifyCallerSigning(info, [&] {
    return KRCertValidationUtil::validateCertificateChainForStaticCode(info ? info->staticCode()
                                                                            : nullptr);
  });
}

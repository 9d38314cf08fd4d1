/*
 * Turns an audit token, a path or a ready static code into signing information and picks single
 * values out of it. Token routes go through copyStaticCode, which finds the running guest and then
 * its static code; path routes ask for the static code directly. The init methods wrap a code only
 * when it is not null, which lets the getters use it unchecked. Each getter fetches the dictionary
 * anew through signingInfoUsing, and the first missing step ends the chain with nullopt.
 */
#include "process/KRProcessSigningInfo.h"

#include "logging/KRFoundationLogger.h"

using namespace korv::security;

namespace {

// Wraps the token's raw bytes in the form the guest lookup takes, so callers with a token and
// callers with data share one route.
fnd::Data tokenData(const korv::security::AuditToken& token) {
  return fnd::Data{token.bytes()};
}

// The guest the token names and its static code, read by `copy`
// (SecCodeCopyStaticCode or SecCodeCopyInstalledStaticCode).
SecStaticCodeRef copyStaticCode(const fnd::Data& auditTokenData,
                                OSStatus (*copy)(const SecCodeRef&, SecCSFlags, SecStaticCodeRef*),
                                OSStatus* result) {
  const fnd::Dictionary attributes{{kSecGuestAttributeAudit, fnd::Value(auditTokenData)}};
  SecCodeRef guest;
  OSStatus status = SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, &guest);
  // Set after each of the two steps: the caller sees the lookup's failure or, once the lookup has
  // succeeded, the status of `copy`. A null `result` means the caller does not want it.
  if (result) *result = status;
  if (status != errSecSuccess || !guest) {
    KRFoundationLogger::error(
        "SecStaticCode.create: Failed to copy guest with attributes. Error: " +
        SecCopyErrorMessageString(status));
    return nullptr;
  }
  SecStaticCodeRef code;
  status = copy(guest, kSecCSDefaultFlags, &code);
  if (result) *result = status;
  if (status != errSecSuccess || !code) {
    KRFoundationLogger::error("SecStaticCode.create: Failed to copy static code. Error: " +
                              SecCopyErrorMessageString(status));
    return nullptr;
  }
  // The code may describe another file than the one the guest runs. That is accepted here and only
  // logged, because later answers then concern the file at the path, not the running image.
  if (code->image() != guest->image()) {
    KRFoundationLogger::info("SecStaticCode.create: the running image of pid " +
                             std::to_string(guest->pid()) + " was replaced by root; checking " +
                             code->path() + " as installed now");
  }
  return code;
}

}  // namespace

SecStaticCodeRef createStaticCode(const fnd::Data& auditTokenData) {
  return copyStaticCode(auditTokenData, SecCodeCopyStaticCode, nullptr);
}

SecStaticCodeRef createInstalledStaticCode(const fnd::Data& auditTokenData, OSStatus* status) {
  return copyStaticCode(auditTokenData, SecCodeCopyInstalledStaticCode, status);
}

std::optional<fnd::Dictionary> signingInformation(const SecStaticCodeRef& code, SecCSFlags flags) {
  fnd::Dictionary information;
  OSStatus status = SecCodeCopySigningInformation(code, flags, &information);
  if (status != errSecSuccess) {
    KRFoundationLogger::error(
        "signingInformation: Failed to fetch signing information for static code. Error: " +
        SecCopyErrorMessageString(status));
    return std::nullopt;
  }
  return information;
}

// Makes a new static code on every call, so two calls may see different files on disk; keep one
// KRProcessSigningInfo where several answers must agree.
std::optional<fnd::Dictionary> signingInformation(const korv::security::AuditToken& token,
                                                  SecCSFlags flags) {
  auto code = createStaticCode(tokenData(token));
  if (!code) return std::nullopt;
  return signingInformation(code, flags);
}

// A token without a code passes null on, and the overload below then logs its own line after the
// one from copyStaticCode.
std::optional<fnd::Dictionary> processInfo(const korv::security::AuditToken& token) {
  return processInfo(createStaticCode(tokenData(token)));
}

std::optional<fnd::Dictionary> processInfo(const SecStaticCodeRef& code) {
  // A null code leaves this empty and so shares the failure branch with a failed fetch. A failed
  // fetch logs twice, in signingInformation and here, while a missing Info dictionary answers
  // nullopt silently.
  std::optional<fnd::Dictionary> information;
  if (code) information = signingInformation(code, kSecCSDefaultFlags);
  if (!information) {
    KRFoundationLogger::error("processInfo: Failed to fetch signing information");
    return std::nullopt;
  }
  if (auto plist = fnd::findDictionary(*information, kSecCodeInfoPList)) return *plist;
  return std::nullopt;
}

// Does not check the code: the init methods refuse null before they get here, and a subclass that
// calls this must do the same.
KRProcessSigningInfo::KRProcessSigningInfo(SecStaticCodeRef staticCode)
    : staticCode_(std::move(staticCode)) {}

std::shared_ptr<KRProcessSigningInfo> KRProcessSigningInfo::initWithAuditToken(
    const korv::security::AuditToken& token) {
  return initWithAuditTokenData(tokenData(token));
}

std::shared_ptr<KRProcessSigningInfo> KRProcessSigningInfo::initWithInstalledCodeOfAuditToken(
    const korv::security::AuditToken& token, OSStatus* status) {
  auto code = createInstalledStaticCode(tokenData(token), status);
  if (!code) return nullptr;
  // Plain new, because make_shared cannot reach the protected constructor.
  return std::shared_ptr<KRProcessSigningInfo>(new KRProcessSigningInfo(std::move(code)));
}

std::shared_ptr<KRProcessSigningInfo> KRProcessSigningInfo::initWithAuditTokenData(
    const fnd::Data& data) {
  auto code = createStaticCode(data);
  if (!code) return nullptr;
  return std::shared_ptr<KRProcessSigningInfo>(new KRProcessSigningInfo(std::move(code)));
}

SecStaticCodeRef KRProcessSigningInfo::staticCodeForPath(const std::string& path) {
  SecStaticCodeRef code;
  OSStatus status = SecStaticCodeCreateWithPath(fnd::URL{path}, kSecCSDefaultFlags, &code);
  if (status != errSecSuccess || !code) {
    KRFoundationLogger::error("Failed to create static code for path " + path +
                              ". Error: " + SecCopyErrorMessageString(status));
    return nullptr;
  }
  return code;
}

SecStaticCodeRef KRProcessSigningInfo::staticCodeAt(int directory, const std::string& name,
                                                    const std::string& path) {
  SecStaticCodeRef code;
  OSStatus status = SecStaticCodeCreateAt(directory, name, path, kSecCSDefaultFlags, &code);
  if (status != errSecSuccess || !code) {
    KRFoundationLogger::error("Failed to create static code for path " + path +
                              ". Error: " + SecCopyErrorMessageString(status));
    return nullptr;
  }
  return code;
}

std::shared_ptr<KRProcessSigningInfo> KRProcessSigningInfo::initWithProcessPath(
    const std::string& path) {
  SecStaticCodeRef code = staticCodeForPath(path);
  if (!code) return nullptr;
  return std::shared_ptr<KRProcessSigningInfo>(new KRProcessSigningInfo(std::move(code)));
}

std::shared_ptr<KRProcessSigningInfo> KRProcessSigningInfo::initWithStaticCode(
    SecStaticCodeRef staticCode) {
  if (!staticCode) return nullptr;
  return std::shared_ptr<KRProcessSigningInfo>(new KRProcessSigningInfo(std::move(staticCode)));
}

// The other getters all reach the static code through this virtual method, so a subclass that
// overrides it supplies the dictionary for every one of them.
std::optional<fnd::Dictionary> KRProcessSigningInfo::signingInfoUsing(SecCSFlags flags) const {
  return signingInformation(staticCode_, flags);
}

std::optional<fnd::Dictionary> KRProcessSigningInfo::defaultSigningInfo() const {
  return signingInfoUsing(kSecCSDefaultFlags);
}

std::optional<fnd::Dictionary> KRProcessSigningInfo::infoPlist() const {
  auto info = defaultSigningInfo();
  if (!info) return std::nullopt;
  if (auto plist = fnd::findDictionary(*info, kSecCodeInfoPList)) return *plist;
  return std::nullopt;
}

// Two lookups in a row, so nullopt can mean a failed fetch, no Info dictionary, or a dictionary
// without a string under this key.
std::optional<std::string> KRProcessSigningInfo::bundleIdentifier() const {
  auto plist = infoPlist();
  if (!plist) return std::nullopt;
  if (auto id = fnd::findString(*plist, "CFBundleIdentifier")) return *id;
  return std::nullopt;
}

std::optional<std::string> KRProcessSigningInfo::teamIdentifier() const {
  // Asks with its own flag instead of the default ones, so overriding defaultSigningInfo does not
  // change this answer.
  auto info = signingInfoUsing(kSecCSSigningInformation);
  if (!info) return std::nullopt;
  if (auto team = fnd::findString(*info, kSecCodeInfoTeamIdentifier)) return *team;
  return std::nullopt;
}

std::optional<fnd::Dictionary> KRProcessSigningInfo::entitlementDetails() const {
  auto info = defaultSigningInfo();
  if (!info) return std::nullopt;
  // Code without an entitlements dictionary answers nullopt, not an empty dictionary; a caller
  // cannot tell that from a failed fetch except by the log.
  if (auto entitlements = fnd::findDictionary(*info, kSecCodeInfoEntitlementsDict)) {
    return *entitlements;
  }
  return std::nullopt;
}

std::optional<std::string> KRProcessSigningInfo::processPath() const {
  auto info = defaultSigningInfo();
  if (!info) return std::nullopt;
  // An entry that is not a URL is treated like a missing one, so url() is tested before it is
  // dereferenced.
  if (auto v = fnd::find(*info, kSecCodeInfoMainExecutable); v && v->url()) return v->url()->path;
  return std::nullopt;
}

// What the code signature of one executable or running process declares:
// signing information by flags, the Info dictionary, bundle and team
// identifiers, entitlements and the main executable's path. Nothing here
// validates the signature (SecStaticCodeCheckValidity does) or the chain
// (KRCertValidationUtil does).
//
// Failing system calls answer nullptr/nullopt with one ERR line through
// KRFoundationLogger; a missing or mistyped value answers nullopt alone.
// Every getter asks the static code again, and the static code answers from
// the executable and sidecar it read when it was made (Security.h): all
// answers of one object describe one signature, however the files on disk
// change meanwhile. A new object reads the files anew.
//
// Thread safety: objects are immutable after creation and the free
// functions keep no state; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/security/AuditToken.h"
#include "platform/security/Security.h"

class KRProcessSigningInfo {
 public:
  using SecCSFlags = korv::security::SecCSFlags;

  // From a process's audit token; nullptr when its code cannot be found.
  static std::shared_ptr<KRProcessSigningInfo> initWithAuditToken(
      const korv::security::AuditToken& token);
  // From a process's audit token, for a process that may have outlived an
  // update of its own executable: when root replaced the image under a
  // path root alone controls, the file now at that path describes it
  // (SecCodeCopyInstalledStaticCode). nullptr when there is no such code,
  // with the reason in `status` (errSecCSStaticCodeChanged: the image is
  // no longer the file at its path and nothing speaks for it).
  static std::shared_ptr<KRProcessSigningInfo> initWithInstalledCodeOfAuditToken(
      const korv::security::AuditToken& token, korv::security::OSStatus* status);
  // From data holding an audit token, passed to the system unchanged.
  static std::shared_ptr<KRProcessSigningInfo> initWithAuditTokenData(const fnd::Data& tokenData);
  // From an executable's path on disk.
  static std::shared_ptr<KRProcessSigningInfo> initWithProcessPath(const std::string& path);
  // The static code of the executable at `path`; null (logged) when there
  // is none.
  static korv::security::SecStaticCodeRef staticCodeForPath(const std::string& path);
  // The static code of the executable `name` in the directory held by
  // `directory` (SecStaticCodeCreateAt); `path` names it in the log line
  // when there is none.
  static korv::security::SecStaticCodeRef staticCodeAt(int directory, const std::string& name,
                                                       const std::string& path);
  // Around a static code obtained otherwise; nullptr for a null code.
  static std::shared_ptr<KRProcessSigningInfo> initWithStaticCode(
      korv::security::SecStaticCodeRef staticCode);

  virtual ~KRProcessSigningInfo() = default;

  virtual std::optional<fnd::Dictionary> signingInfoUsing(SecCSFlags flags) const;
  virtual std::optional<fnd::Dictionary> defaultSigningInfo() const;
  virtual std::optional<fnd::Dictionary> infoPlist() const;
  virtual std::optional<std::string> bundleIdentifier() const;
  virtual std::optional<std::string> teamIdentifier() const;
  virtual std::optional<fnd::Dictionary> entitlementDetails() const;
  virtual std::optional<std::string> processPath() const;

  const korv::security::SecStaticCodeRef& staticCode() const { return staticCode_; }

 protected:
  explicit KRProcessSigningInfo(korv::security::SecStaticCodeRef staticCode);

 private:
  const korv::security::SecStaticCodeRef staticCode_;  // never null
};

// The static code of the process an audit token names, or nullptr.
korv::security::SecStaticCodeRef createStaticCode(const fnd::Data& auditTokenData);
// The same as the code the process's path stands for now
// (SecCodeCopyInstalledStaticCode); `status` says why there is none.
korv::security::SecStaticCodeRef createInstalledStaticCode(const fnd::Data& auditTokenData,
                                                           korv::security::OSStatus* status);
// The signing information of a static code, or nullopt.
std::optional<fnd::Dictionary> signingInformation(const korv::security::SecStaticCodeRef& code,
                                                  korv::security::SecCSFlags flags);
// The signing information of the process behind a token, or nullopt.
std::optional<fnd::Dictionary> signingInformation(const korv::security::AuditToken& token,
                                                  korv::security::SecCSFlags flags);
// The Info dictionary of the process behind a token, or nullopt.
std::optional<fnd::Dictionary> processInfo(const korv::security::AuditToken& token);
// The same for a static code obtained otherwise (a null code logs the
// failure line too).
std::optional<fnd::Dictionary> processInfo(const korv::security::SecStaticCodeRef& code);

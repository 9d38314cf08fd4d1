// Who is on the other end of a connection, from the peer's audit token: the
// maker's own team, the hardened runtime, this program's short version.
//
// isKorvaneProcessToken trusts a team identifier only from a valid
// signature whose chain the system trusts: anybody can write a signature
// naming any team, so the team alone proves nothing.
//
// Thread safety: stateless class methods; any thread (the XPC client calls
// them on a connection's reply queue).
#pragma once

#include "platform/security/AuditToken.h"

class KRCodeSignValidator {
 public:
  // True when the peer is validly signed by the maker's team
  // (korv::build::kTeamIdentifier) with a trusted chain.
  static bool isKorvaneProcessToken(const korv::platform::AuditToken& token);
  // True when the peer's code-signature flags carry the hardened runtime.
  static bool isHardenedProcessToken(const korv::platform::AuditToken& token);
  // True when the peer's CFBundleShortVersionString equals this program's.
  static bool isCurrentProcessVersionSameAsProcessByToken(const korv::platform::AuditToken& token);
};

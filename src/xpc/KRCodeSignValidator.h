// Who is on the other end of a connection, from the peer's audit token: the
// maker's own team, the hardened runtime, this program's short version.
//
// isKorvaneProcessToken trusts a team identifier only from a valid
// signature whose chain the system trusts: anybody can write a signature
// naming any team, so the team alone proves nothing.
//
// Which code stands for the peer (peerStaticCode): its running image
// (/proc/<pid>/exe) whenever this process may read it. On Linux an
// unprivileged host may not read a root process's image; the client reaches
// the service through the privileged namespace, which admits only a peer
// that listened as root on a socket root alone controls, so a live root
// peer with a hidden image is taken for the service and its code is the
// executable at the service's path (KRServiceLocation), provided root alone
// controls that file (checked component by component, and opened through
// the directory descriptor that check holds). No path a process reports
// about itself (argv[0] least of all) is ever believed.
//
// Each check makes one code object and asks it everything it needs (team,
// validity, certificates): the object read the signature once, so the
// answers cannot come from different sidecars swapped in between.
//
// Thread safety: stateless class methods; any thread (the XPC client calls
// them on a connection's reply queue).
#pragma once

#include "platform/security/AuditToken.h"
#include "platform/security/Security.h"

class KRCodeSignValidator {
 public:
  // True when the peer is validly signed by the maker's team
  // (korv::build::kTeamIdentifier) with a trusted chain.
  static bool isKorvaneProcessToken(const korv::security::AuditToken& token);
  // True when the peer's code-signature flags carry the hardened runtime.
  static bool isHardenedProcessToken(const korv::security::AuditToken& token);
  // True when the peer's CFBundleShortVersionString equals this program's.
  static bool isCurrentProcessVersionSameAsProcessByToken(const korv::security::AuditToken& token);

  // The static code the three checks read for the peer behind `token`, or
  // nullptr (logged) when there is none.
  static korv::security::SecStaticCodeRef peerStaticCode(const korv::security::AuditToken& token);
};

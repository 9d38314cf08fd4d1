// Whether the certificate chain an executable is signed with is trusted by
// the system: an evaluation at the current time with the code-signing policy
// (X.509 plus the code-signing usage) against the trust anchors (the pinned
// file of the build, else the default store). Neither the code's integrity
// nor its identifier is checked here.
//
// Failures log at ERR, results at INF, through KRFoundationLogger.
// Thread safety: stateless class methods; any thread.
#pragma once

#include <string>

#include "platform/foundation/Value.h"
#include "platform/security/Security.h"

class KRCertValidationUtil {
 public:
  // YES when the signing certificate chain of the executable at `path` is
  // trusted.
  static bool validateCertificateChainForProcess(const std::string& path);
  // The same for a static code already made (the running image of a
  // process): its signing certificates, evaluated and logged as above. A
  // null code gives NO with the "Error creating static code: " line.
  static bool validateCertificateChainForStaticCode(const korv::security::SecStaticCodeRef& code);
  // YES when `certificates` (SecCertificate objects, leaf first) evaluate
  // as trusted.
  static bool validateCertificateChainFor(const fnd::Value& certificates);
};

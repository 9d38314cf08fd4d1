// Whether the certificate chain an executable is signed with is trusted by
// the system: a basic X.509 evaluation at the current time against the
// default trust store. Neither the code's integrity nor its identifier is
// checked here.
//
// Failures log at ERR, results at INF, through KRFoundationLogger.
// Thread safety: stateless class methods; any thread.
#pragma once

#include <string>

#include "platform/foundation/Value.h"

class KRCertValidationUtil {
 public:
  // YES when the signing certificate chain of the executable at `path` is
  // trusted.
  static bool validateCertificateChainForProcess(const std::string& path);
  // YES when `certificates` (SecCertificate objects, leaf first) evaluate
  // as trusted.
  static bool validateCertificateChainFor(const fnd::Value& certificates);
};

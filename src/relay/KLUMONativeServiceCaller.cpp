// Caller checks: the extension identifier from the browser's origin argument
// and its place in the service's allow-list.
#include <exception>

#include "relay/KLUMONativeService.h"
#include "utils/LoggingHooks.h"

bool KLUMONativeService::parseCallerID(std::string& text) {
  try {
    // Any scheme is accepted; only what lies between "://" and the next "/"
    // is kept. The browsers pass chrome-extension://<id>/.
    const size_t scheme = text.size() >= 3 ? text.find("://") : std::string::npos;
    if (scheme == std::string::npos) return false;
    std::string rest = text.substr(scheme + 3);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return false;
    text = rest.substr(0, slash);
    return true;
  } catch (const std::exception& e) {
    KRLOG_DBG("Invalid argument %s", e.what());
    return false;
  }
}

void KLUMONativeService::setCallerId(const std::string& argument) {
  std::string text = argument;
  if (parseCallerID(text)) {
    callerId = text;
    KRLOG_DBG("KRumApp::setCallerID, currentExtensionID: %s", text);
  } else {
    KRLOG_DBG("KRumApp::setCallerID, uanble to parse the caller extensionID");
  }
}

bool KLUMONativeService::isAllowedExtensionID() const {
  const std::string caller = callerId.value_or(std::string());
  for (const std::string& allowed : allowedExtensionIDs) {
    if (allowed == caller) return true;
  }
  KRLOG_DBG("KRumApp::isAllowedExtensionID: Caller ID '%s' did not match any allowed extension IDs",
            caller);
  return false;
}

// The relay's road to the outside: RUM commands and events to the service,
// the parent-browser check and the service watch, all through the
// KLUMOServiceLink seam. The production link is not wired to the XPC
// client, the code-identity checks and the exit monitor yet; until it is,
// each operation says so in the log and fails, so that nothing is taken as
// delivered or verified that was not.
#include "events/KREvents.h"
#include "relay/KLUMONativeService.h"
#include "utils/LoggingHooks.h"

namespace {

class UnavailableServiceLink final : public KLUMOServiceLink {
 public:
  bool sendKRALumoRumCommand(const std::string& message, std::string& response) override {
    KRLOG_ERR("sendKRALumoRumCommand:: service link is not available in this build; no answer");
    response.clear();
    return false;
  }
  void sendKEventsToLUMO(int64_t eventId, const std::string& eventKey,
                         const std::string& message) override {
    KRLOG_ERR(
        "sendKEventsToLUMO:: service link is not available in this build; event %d (%s) "
        "not sent",
        eventId, std::string(KREvents::nameOf(eventId)));
  }
  bool verifyCallerProcess() override {
    KRLOG_ERR(
        "KRumApp::verifyCallerProcess browser verification is not available in this build; "
        "verification failed");
    return false;
  }
  bool startORQMonitoring(std::function<void()>) override {
    KRLOG_ERR("TMS:: service watch is not available in this build; the service is not watched");
    return false;
  }
};

}  // namespace

std::shared_ptr<KLUMOServiceLink> makeUnavailableServiceLink() {
  return std::make_shared<UnavailableServiceLink>();
}

bool KLUMONativeService::sendKRALumoRumCommand(const std::string& message, std::string& response) {
  return link_->sendKRALumoRumCommand(message, response);
}

void KLUMONativeService::sendKEventsToLUMO(int64_t eventId, const std::string& eventKey,
                                           const std::string& message) {
  link_->sendKEventsToLUMO(eventId, eventKey, message);
}

bool KLUMONativeService::verifyCallerProcess() {
  return link_->verifyCallerProcess();
}

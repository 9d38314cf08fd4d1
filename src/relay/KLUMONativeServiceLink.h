// KLUMONativeServiceLink: the process's service link. RUM commands and
// events go to the monitoring service over the relay's XPC client (see
// KLUMONativeServiceLink.cpp for the road of one command), the parent
// browser is the process that started the host, and the service watch is
// KLUMOUtils'. sharedInstance() gives it to the process's relay; tests of the
// link give it to theirs through create().
//
// It works for the one relay it is attached to, which it holds weakly (the
// relay owns the link); a task that runs after the relay went away does
// nothing.
//
// Threads: as KLUMOServiceLink says. Answers and event handlers run on the
// global queue and the connection's queues; the group of events in flight is
// thread-safe; relay_ is set once by attach before any other thread exists.
#pragma once

#include <memory>

#include "platform/dispatch/Dispatch.h"
#include "relay/KLUMOServiceLink.h"

class KLUMONativeServiceLink final : public KLUMOServiceLink {
 public:
  void attach(std::weak_ptr<KLUMONativeService> relay) override;
  bool sendKRALumoRumCommand(const std::string& message, std::string& response) override;
  bool sendKRALumoRumCommand(std::string&& message, std::string& response) override;
  void sendKEventsToLUMO(int64_t eventId, const std::string& eventKey,
                         const std::string& message) override;
  bool verifyCallerProcess() override;
  bool startORQMonitoring(std::function<void()> onServiceGone) override;
  bool waitForOutstandingEvents(korv::Clock::Duration limit, korv::Clock& clock) override;

 private:
  std::weak_ptr<KLUMONativeService> relay_;
  // One enter per event handed to the global queue, one leave when its
  // handler ran. Shared with those handlers, which may outlive the link.
  std::shared_ptr<korv::dispatch::Group> outstandingEvents_ =
      std::make_shared<korv::dispatch::Group>();
};

// KLUMOServiceLink: the relay's collaborators that talk to the outside: the
// monitoring service (commands and events), the parent-browser check and the
// service watch. The process's relay gets the real one
// (KLUMONativeServiceLink) from sharedInstance(); unit tests of the loop
// give theirs a fake. The relay always goes through its link.
//
// Threads: sendKRALumoRumCommand and verifyCallerProcess are called on the
// main thread; sendKEventsToLUMO on the main thread and the reader thread;
// startORQMonitoring on the main thread, and its block may run on any thread;
// waitForOutstandingEvents on the main thread at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock/Clock.h"

class KLUMONativeService;

class KLUMOServiceLink {
 public:
  virtual ~KLUMOServiceLink() = default;
  // Called once by the relay that owns the link, before any other call and
  // before other threads can see either. A link that needs the relay keeps
  // it weakly (the relay owns the link); the default needs nothing.
  virtual void attach(std::weak_ptr<KLUMONativeService> /*relay*/) {}
  // Sends the rewritten extension message; true with a non-empty answer.
  virtual bool sendKRALumoRumCommand(const std::string& message, std::string& response) = 0;
  // The same for a message the caller is done with: a link that keeps the
  // message (the real one puts it into the request it sends) takes it over
  // instead of copying it, for an upload may be many megabytes.
  virtual bool sendKRALumoRumCommand(std::string&& message, std::string& response) {
    return sendKRALumoRumCommand(static_cast<const std::string&>(message), response);
  }
  // Fire and forget.
  virtual void sendKEventsToLUMO(int64_t eventId, const std::string& eventKey,
                                 const std::string& message) = 0;
  // True when the parent browser passes the signature and identity checks.
  virtual bool verifyCallerProcess() = 0;
  // Watches the service; `onServiceGone` runs when it exits (or at once when
  // it is not running). True when a service process is being watched.
  virtual bool startORQMonitoring(std::function<void()> onServiceGone) = 0;
  // Waits up to `limit` on `clock` until every event sent so far was
  // answered or failed; true when none is left. A link that delivers its
  // events before sendKEventsToLUMO returns has none in flight.
  virtual bool waitForOutstandingEvents(korv::Clock::Duration /*limit*/, korv::Clock& /*clock*/) {
    return true;
  }
};

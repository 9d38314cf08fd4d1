// KLUMOXPCServiceConnector: the process's way to the monitoring service, a
// KRXPCClient for "com.korvane.LUMOServiceController" that exports the host
// and hands out the service's remote proxy (see KRXPCClient for the
// handshake and the peer checks).
//
// Threads: as KLUMOServiceConnector says; the client is thread-safe and its
// seams (client()->setPeerChecks, setConnectionFactory) are set before the
// first connect.
#pragma once

#include <memory>

#include "platform/clock/Clock.h"
#include "relay/KLUMOServiceConnector.h"
#include "xpc/KRXPCClient.h"

class KLUMOXPCServiceConnector final : public KLUMOServiceConnector {
 public:
  static constexpr const char* kServiceName = "com.korvane.LUMOServiceController";

  // The handshake waits on `clock` (nullptr: the process-wide clock).
  explicit KLUMOXPCServiceConnector(korv::Clock* clock = nullptr);

  void exportHost(std::shared_ptr<KRAXPCProtocol> host) override;
  void connect(ProxyCompletion completion) override;
  void disconnect() override;

  const std::shared_ptr<KRXPCClient>& client() const { return client_; }

 private:
  const std::shared_ptr<KRXPCClient> client_;
};

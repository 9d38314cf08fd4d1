// KLUMOServiceConnector: how the relay reaches the monitoring service. It
// connects on demand and hands out the service's proxy, and it carries the
// object through which the service calls the host back. It only connects:
// the relay builds its requests, counts the failed connections and reads
// the answers itself, so a call runs one way:
//
//   relay ── connect ──▶ connector ── proxy ──▶ executeRequest ──▶ service
//
// The process's connector is KLUMOXPCServiceConnector (a KRXPCClient); unit
// tests give one whose proxy records the requests it is sent.
//
// Threads: exportHost is called once, before the first connect. connect is
// called from any thread (the relay sends from the global queue); its
// completion runs once on that thread before connect returns and, when a
// request sent through the proxy fails later, perhaps once more on the
// connection's queue with an error and no proxy.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/Value.h"
#include "xpc/KRAXPCProtocol.h"

class KLUMOServiceConnector {
 public:
  using ProxyCompletion =
      std::function<void(std::shared_ptr<KRAXPCProtocol> proxy, std::optional<fnd::Error> error)>;

  virtual ~KLUMOServiceConnector() = default;
  // The host's side of the connection: the service's requests (clear logs,
  // stop) and its version question arrive here.
  virtual void exportHost(std::shared_ptr<KRAXPCProtocol> host) = 0;
  // The service's proxy, or no proxy and the error that prevented one.
  virtual void connect(ProxyCompletion completion) = 0;
  // Ends the connection: the relay that used it is going away.
  virtual void disconnect() {}
};

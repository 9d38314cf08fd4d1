// KRXPCClient: this program's one connection to a named service. It opens
// the connection on demand, exports an object through which the service
// calls back, proves the peer (a version handshake, then the code-signature
// checks of KRCodeSignValidator), hands out remote proxies, and forgets the
// connection as soon as it breaks so that the next use opens a fresh one.
//
//   auto client = KRXPCClient::initWithService("com.korvane.LUMOServiceController",
//       XPCProtocol::protocol(), KRAXPCProtocol::protocol(),
//       KRAXPCExportedObject::make(relay));
//   client->setShouldMatchProcessVersion(false);
//   client->connectAndGetProxyObjectWithCompletion(
//       [](std::shared_ptr<KRAXPCProtocol> proxy, std::optional<fnd::Error> error) {
//         // once on this thread before the call returns; maybe once more,
//         // later, from the connection's queue with no proxy and an error
//       });
//
// Connecting:
//
//   caller thread                      connection queue
//   lock connectionLock
//   new Connection, resume
//   group.enter
//   proxy->getVersionWithReply ----->  reply: isConnectionSafe?
//                                        yes: clientConnection = c
//                                        no:  error 11003, invalidate
//                                      (or proxy error handler: error)
//                                      group.leave
//   group.wait(10 s on the clock) <---
//   unlock
//   timed out: invalidate, error 11004
//   else: completion(clientConnection, handshake error)
//
// Must be owned by a std::shared_ptr (use initWithService): handlers hold
// the client weakly, as the original's blocks do.
//
// Threads: connect calls run on the caller's thread, serialised by
// `connectionLock` (held across the handshake, up to 10 s). The handshake
// reply, proxy error handlers and the interruption and invalidation
// handlers run on the connection's queue. `clientConnection_`,
// `exportedProtocol_`, `exportedObject_` and `disconnectionHandler_` are
// read and written from both, under `fieldsMutex_` (a short lock that is
// never held while calling out); `shouldMatchProcessVersion_` is atomic.
// `reset` and the accessors do not take `connectionLock`. The seams
// (setClock, setPeerChecks, setConnectionFactory) are set before first use.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock/Clock.h"
#include "platform/foundation/Mutex.h"
#include "platform/foundation/Value.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Invocation.h"
#include "platform/ipc/Protocol.h"
#include "platform/security/AuditToken.h"
#include "xpc/KRAXPCProtocol.h"

class KRXPCClient : public std::enable_shared_from_this<KRXPCClient> {
 public:
  using ConnectCompletion = std::function<void(std::shared_ptr<korv::ipc::Connection> connection,
                                               std::optional<fnd::Error> error)>;
  using ProxyCompletion =
      std::function<void(std::shared_ptr<KRAXPCProtocol> proxy, std::optional<fnd::Error> error)>;

  // The three peer checks, by default those of KRCodeSignValidator. Tests
  // replace them to steer isConnectionSafe without signed peers.
  struct PeerChecks {
    std::function<bool(const korv::security::AuditToken&)> isKorvaneProcessToken;
    std::function<bool(const korv::security::AuditToken&)> isHardenedProcessToken;
    std::function<bool(const korv::security::AuditToken&)>
        isCurrentProcessVersionSameAsProcessByToken;
    static PeerChecks codeSignValidator();
  };

  // How long the version handshake may take.
  static constexpr std::chrono::seconds kHandshakeTimeout{10};

  // initWithService:remoteProtocol:exportedProtocol:exportedObject: opens
  // nothing. Exporting needs both the protocol and the object.
  static std::shared_ptr<KRXPCClient> initWithService(
      std::string service, korv::ipc::Protocol remoteProtocol,
      std::optional<korv::ipc::Protocol> exportedProtocol,
      std::shared_ptr<korv::ipc::ExportedObject> exportedObject);

  KRXPCClient(std::string service, korv::ipc::Protocol remoteProtocol,
              std::optional<korv::ipc::Protocol> exportedProtocol,
              std::shared_ptr<korv::ipc::ExportedObject> exportedObject);
  KRXPCClient(const KRXPCClient&) = delete;
  KRXPCClient& operator=(const KRXPCClient&) = delete;

  // Makes sure a verified connection exists; calls `completion` exactly
  // once, on this thread, before returning.
  void connectWithCompletion(const ConnectCompletion& completion);
  // Connects and hands out a remote proxy; see the class comment.
  void connectAndGetProxyObjectWithCompletion(ProxyCompletion completion);
  // Drops the current connection: invalidates it, removes its handlers,
  // calls disconnectionHandler. Nothing at all without a connection.
  void reset();
  // The peer checks on the connection's audit token: team and hardened
  // runtime always both evaluated; the short version too when
  // shouldMatchProcessVersion is set.
  bool isConnectionSafe(const std::shared_ptr<korv::ipc::Connection>& connection);

  std::mutex& connectionLock() { return connectionLock_; }
  const std::string& service() const { return service_; }
  const korv::ipc::Protocol& remoteProtocol() const { return remoteProtocol_; }
  std::optional<korv::ipc::Protocol> exportedProtocol() const;
  void setExportedProtocol(std::optional<korv::ipc::Protocol> protocol);
  std::shared_ptr<korv::ipc::ExportedObject> exportedObject() const;
  void setExportedObject(std::shared_ptr<korv::ipc::ExportedObject> object);
  std::shared_ptr<korv::ipc::Connection> clientConnection() const;
  void setClientConnection(std::shared_ptr<korv::ipc::Connection> connection);
  bool shouldMatchProcessVersion() const { return shouldMatchProcessVersion_.load(); }
  void setShouldMatchProcessVersion(bool value) { shouldMatchProcessVersion_.store(value); }
  std::function<void()> disconnectionHandler() const;
  void setDisconnectionHandler(std::function<void()> handler);

  // Seams for tests: the clock the handshake waits on, the peer checks, and
  // how a connection is made for the service name (default:
  // Connection::initWithMachServiceName with kPrivileged).
  void setClock(korv::Clock& clock) { clock_ = &clock; }
  void setPeerChecks(PeerChecks checks);
  void setConnectionFactory(
      std::function<std::shared_ptr<korv::ipc::Connection>(const std::string& service)> factory);

 private:
  // A connection to the service with the interfaces, the handlers that reset
  // this client when it breaks, and the exported object; resumed, not yet
  // verified.
  std::shared_ptr<korv::ipc::Connection> openConnection();

  std::mutex connectionLock_;
  const std::string service_;
  const korv::ipc::Protocol remoteProtocol_;

  // The fields below it.
  mutable korv::foundation::Mutex fieldsMutex_;
  std::optional<korv::ipc::Protocol> exportedProtocol_ KORV_GUARDED_BY(fieldsMutex_);
  std::shared_ptr<korv::ipc::ExportedObject> exportedObject_ KORV_GUARDED_BY(fieldsMutex_);
  std::shared_ptr<korv::ipc::Connection> clientConnection_ KORV_GUARDED_BY(fieldsMutex_);
  std::function<void()> disconnectionHandler_ KORV_GUARDED_BY(fieldsMutex_);
  PeerChecks peerChecks_ KORV_GUARDED_BY(fieldsMutex_);
  std::function<std::shared_ptr<korv::ipc::Connection>(const std::string&)> connectionFactory_
      KORV_GUARDED_BY(fieldsMutex_);

  std::atomic<bool> shouldMatchProcessVersion_{true};
  korv::Clock* clock_;
};

/*
 * Keeps at most one current connection for a service and replaces it on demand. A connect call
 * builds a connection, sends a version request and blocks until the connection's queue has either
 * stored the connection or recorded an error in a shared HandshakeState. Interruption,
 * invalidation and failed proxy messages lead to reset, which empties the stored pointer so that
 * the next connect starts over. Values used in callbacks are copied out under fieldsMutex_ first,
 * so foreign code runs without that lock.
 */
#include "xpc/KRXPCClient.h"

#include <mutex>

#include "logging/KRFoundationLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/XPCLog.h"
#include "xpc/KRAXPCRemoteProxy.h"
#include "xpc/KRCodeSignValidator.h"
#include "xpc/KRXPCCodes.h"

using korv::ipc::Connection;
using korv::ipc::Interface;

namespace {

// The transport's own diagnostics (refused frames, failed connects) go to
// the same log as the client's lines.
void installTransportLogHook() {
  // The hook is global to the process, so the first client constructed installs it and later ones
  // leave it alone.
  static std::once_flag once;
  std::call_once(once, [] {
    korv::ipc::setLogHook([](korv::ipc::LogLevel level, const std::string& message) {
      switch (level) {
        case korv::ipc::LogLevel::Debug:
          KRFoundationLogger::debug(message);
          break;
        case korv::ipc::LogLevel::Info:
          KRFoundationLogger::info(message);
          break;
        case korv::ipc::LogLevel::Error:
          KRFoundationLogger::error(message);
          break;
      }
    });
  });
}

// Accepts null because the handshake reply may find its connection already gone; the name is then
// "(null)" in both the log and the error.
std::string serviceNameOf(const std::shared_ptr<Connection>& connection) {
  return connection && connection->serviceName() ? *connection->serviceName() : "(null)";
}

// What the handshake's handlers report to the waiting thread. Shared: the
// handlers may run after the wait gave up.
struct HandshakeState {
  // Guards only the error, which the connection's queue writes while the waiting thread may read
  // it.
  std::mutex mutex;
  std::optional<fnd::Error> error;
  korv::dispatch::Group group;

  void setError(fnd::Error e) {
    std::lock_guard lock(mutex);
    error = std::move(e);
  }
  // Returns a copy and leaves the stored error in place; nullopt means that no handler reported a
  // failure.
  std::optional<fnd::Error> takeError() {
    std::lock_guard lock(mutex);
    return error;
  }
};

// Asks the service for its version; the reply verifies the peer and keeps
// the connection, or reports why not. Either way the group is left once.
void sendHandshake(const std::weak_ptr<KRXPCClient>& weakSelf,
                   const std::shared_ptr<Connection>& connection,
                   const std::shared_ptr<HandshakeState>& handshake) {
  // Entered before anything is sent: a fast answer must not leave the group before it was entered,
  // and the wait must not find an empty group and return at once.
  handshake->group.enter();
  auto proxy = connection->remoteObjectProxyWithErrorHandler([handshake](const fnd::Error& error) {
    KRFoundationLogger::error("XPC failed to connect. Error " + error.description());
    handshake->setError(error);
    handshake->group.leave();
  });
  // The reply holds the connection only weakly: the connection keeps its
  // outstanding replies, so a strong hold would be a cycle.
  std::weak_ptr<Connection> weakConnection = connection;
  KRAXPCRemoteProxy(proxy).getVersionWithReply(
      [weakSelf, weakConnection, handshake](const std::optional<std::string>& version) {
        // A reply can arrive after the last owner dropped the client. There is then nowhere to
        // store the connection, but the group must still be left or a waiter would sit out the
        // whole timeout.
        auto self = weakSelf.lock();
        if (!self) {
          KRFoundationLogger::error("Class already deallocated. No need to procees forward.");
          handshake->group.leave();
          return;
        }
        auto conn = weakConnection.lock();
        const std::string name = serviceNameOf(conn);
        // The version is only logged. A nullopt version prints as "(null)" and the peer checks
        // still decide the outcome.
        KRFoundationLogger::info("Connected to service " + name + ". Received version " +
                                 version.value_or("(null)"));
        if (conn && self->isConnectionSafe(conn)) {
          // The result is stored before the group is left, because the waiting thread reads
          // clientConnection() as soon as its wait ends. The same order holds for setError below.
          self->setClientConnection(conn);
        } else {
          KRFoundationLogger::error("Connection to service " + name + " is not safe. Discarding.");
          handshake->setError(KRXPCUnsafeConnectionError(name));
          // This connection was never stored, so the reset run by its invalidation handler does
          // not find it as the current one and no disconnection is announced for it.
          if (conn) conn->invalidate();
        }
        handshake->group.leave();
      });
}

}  // namespace

KRXPCClient::PeerChecks KRXPCClient::PeerChecks::codeSignValidator() {
  // The order must match the field order of PeerChecks: all three have the same signature, so the
  // compiler would accept a swapped pair.
  return PeerChecks{&KRCodeSignValidator::isKorvaneProcessToken,
                    &KRCodeSignValidator::isHardenedProcessToken,
                    &KRCodeSignValidator::isCurrentProcessVersionSameAsProcessByToken};
}

std::shared_ptr<KRXPCClient> KRXPCClient::initWithService(
    std::string service, korv::ipc::Protocol remoteProtocol,
    std::optional<korv::ipc::Protocol> exportedProtocol,
    std::shared_ptr<korv::ipc::ExportedObject> exportedObject) {
  return std::make_shared<KRXPCClient>(std::move(service), std::move(remoteProtocol),
                                       std::move(exportedProtocol), std::move(exportedObject));
}

KRXPCClient::KRXPCClient(std::string service, korv::ipc::Protocol remoteProtocol,
                         std::optional<korv::ipc::Protocol> exportedProtocol,
                         std::shared_ptr<korv::ipc::ExportedObject> exportedObject)
    : service_(std::move(service)),
      remoteProtocol_(std::move(remoteProtocol)),
      exportedProtocol_(std::move(exportedProtocol)),
      exportedObject_(std::move(exportedObject)),
      peerChecks_(PeerChecks::codeSignValidator()),
      clock_(&korv::Clock::get()) {
  // Installed here, before a connection can be opened, so that messages from the first connect
  // already reach the log.
  installTransportLogHook();
}

// ---------------------------------------------------------------------------
// Connecting

std::shared_ptr<Connection> KRXPCClient::openConnection() {
  // Snapshot of the replaceable settings. The factory is then called without fieldsMutex_, and a
  // setter running meanwhile affects the next connection, not this one.
  std::function<std::shared_ptr<Connection>(const std::string&)> factory;
  std::optional<korv::ipc::Protocol> exportedProtocol;
  std::shared_ptr<korv::ipc::ExportedObject> exportedObject;
  {
    korv::foundation::MutexLock fields(fieldsMutex_);
    factory = connectionFactory_;
    exportedProtocol = exportedProtocol_;
    exportedObject = exportedObject_;
  }
  auto connection = factory
                        ? factory(service_)
                        : Connection::initWithMachServiceName(service_, Connection::kPrivileged);

  auto remoteInterface = Interface::interfaceWithProtocol(remoteProtocol_);
  // Must precede resume, so that the class limits are in place before the first reply is decoded.
  configureAllowedClasses(*remoteInterface);
  connection->setRemoteObjectInterface(remoteInterface);
  // With either half missing the connection is still opened, but it offers the service nothing to
  // call back.
  if (exportedProtocol && exportedObject) {
    auto exportedInterface = Interface::interfaceWithProtocol(*exportedProtocol);
    connection->setExportedInterface(exportedInterface);
    connection->setExportedObject(exportedObject);
    configureAllowedClasses(*exportedInterface);
  }

  // Once verified, the client owns the connection and the connection owns these handlers. A strong
  // capture would close that ring and keep both alive until a reset.
  std::weak_ptr<KRXPCClient> weakSelf = weak_from_this();
  connection->setInterruptionHandler([weakSelf] {
    KRFoundationLogger::error("XPC connection interrupted from remote side");
    if (auto self = weakSelf.lock()) self->reset();
  });
  connection->setInvalidationHandler([weakSelf] {
    KRFoundationLogger::error("XPC connection invalidated from remote side");
    if (auto self = weakSelf.lock()) self->reset();
  });
  // Comes last, since messages and events flow from here on and need the interfaces and handlers
  // set above.
  connection->resume();
  return connection;
}

void KRXPCClient::connectWithCompletion(const ConnectCompletion& completion) {
  // Makes simultaneous callers share one handshake. If A and B both find no connection, A connects
  // while B blocks here; B then takes the connection A stored, or makes its own attempt if A
  // failed.
  std::unique_lock lock(connectionLock_);
  if (clientConnection()) {
    lock.unlock();
    // Read again after the lock: a concurrent reset may have cleared it,
    // and then the caller gets neither connection nor error.
    completion(clientConnection(), std::nullopt);
    return;
  }

  KRFoundationLogger::info("No valid connection available. Creating one for service " + service_);

  auto connection = openConnection();
  auto handshake = std::make_shared<HandshakeState>();
  sendHandshake(weak_from_this(), connection, handshake);
  const bool finished = handshake->group.wait(kHandshakeTimeout, *clock_);
  // Released before the completion runs, because std::mutex is not recursive and a completion that
  // connects again on this thread would deadlock.
  lock.unlock();

  if (!finished) {
    connection->invalidate();
    completion(nullptr, KRXPCConnectionTimeoutError());
    return;
  }
  // Success gives a connection and no error, a refused peer gives no connection and error 11003.
  // Should the connection break right after the handshake, both can be empty.
  completion(clientConnection(), handshake->takeError());
}

void KRXPCClient::connectAndGetProxyObjectWithCompletion(ProxyCompletion completion) {
  // Capturing this and the completion by reference works because connectWithCompletion calls the
  // lambda before it returns. The failure handler inside outlives this call, so it holds a weak
  // client and its own copy of the completion.
  connectWithCompletion(
      [this, &completion](std::shared_ptr<Connection> connection, std::optional<fnd::Error> error) {
        if (connection) {
          std::weak_ptr<KRXPCClient> weakSelf = weak_from_this();
          // The same completion is called again, from the connection's queue,
          // when a message sent through this proxy fails.
          auto proxy = connection->remoteObjectProxyWithErrorHandler(
              [weakSelf, completion](const fnd::Error& failure) {
                KRFoundationLogger::error("Proxy object failure handler called with error: " +
                                          failure.description());
                // Resets before reporting, so a completion that reconnects at once does not get
                // the broken connection back.
                if (auto self = weakSelf.lock()) self->reset();
                if (completion) completion(nullptr, failure);
              });
          KRFoundationLogger::debug("XPC connection initiated, returning the proxy object");
          if (completion) completion(KRAXPCRemoteProxy::make(proxy), std::nullopt);
          return;
        }
        // The error may be absent when a reset emptied the connection after a good handshake;
        // callers must therefore test the proxy, not the error.
        KRFoundationLogger::error("Failed to connect XPC: " +
                                  (error ? error->description() : std::string("(null)")));
        reset();
        if (completion) completion(nullptr, error);
      });
}

// ---------------------------------------------------------------------------
// Dropping and checking

void KRXPCClient::reset() {
  // Taking the connection out first makes each dropped connection call the
  // disconnection handler once, even when an interruption and a failing
  // proxy both reset at the same moment.
  std::shared_ptr<Connection> connection;
  std::function<void()> handler;
  {
    korv::foundation::MutexLock fields(fieldsMutex_);
    // Also ends the recursion: invalidating below can fire the invalidation handler, which calls
    // reset again and finds nothing left to drop.
    if (!clientConnection_) return;
    connection = std::move(clientConnection_);
    clientConnection_ = nullptr;
    handler = disconnectionHandler_;
  }
  connection->invalidate();
  // Clearing the handlers releases their closures, and later events of this old connection cannot
  // reset a newer one.
  connection->setInvalidationHandler(nullptr);
  connection->setInterruptionHandler(nullptr);
  // Runs on whichever thread caused the reset, with fieldsMutex_ free, so the handler may use the
  // client's accessors.
  if (handler) handler();
}

bool KRXPCClient::isConnectionSafe(const std::shared_ptr<Connection>& connection) {
  // Without an audit token the peer cannot be identified, so the connection is refused before a
  // check runs.
  if (!connection || !connection->respondsToSelector("auditToken")) return false;
  PeerChecks checks;
  {
    korv::foundation::MutexLock fields(fieldsMutex_);
    // Copied so that the checks, which read the peer's signature and may take a while, run outside
    // the lock.
    checks = peerChecks_;
  }
  const auto token = connection->auditToken();
  // Both evaluated, always: each logs what it found.
  const bool korvane = checks.isKorvaneProcessToken && checks.isKorvaneProcessToken(token);
  // An empty check function counts as failed, never as passed.
  const bool hardened = checks.isHardenedProcessToken && checks.isHardenedProcessToken(token);
  // With version matching off, a true team check and a false hardened check give false. With it
  // on, the version check still runs in that case, but the result stays false.
  if (!shouldMatchProcessVersion()) return korvane && hardened;
  const auto again = connection->auditToken();
  const bool sameVersion = checks.isCurrentProcessVersionSameAsProcessByToken &&
                           checks.isCurrentProcessVersionSameAsProcessByToken(again);
  return korvane && hardened && sameVersion;
}

// ---------------------------------------------------------------------------
// Accessors

std::optional<korv::ipc::Protocol> KRXPCClient::exportedProtocol() const {
  // The getters return copies, so a caller's value stays valid while another thread replaces the
  // field.
  korv::foundation::MutexLock fields(fieldsMutex_);
  return exportedProtocol_;
}
void KRXPCClient::setExportedProtocol(std::optional<korv::ipc::Protocol> protocol) {
  // Read only when a connection is opened; a live one keeps the protocol it was resumed with. The
  // same goes for the exported object.
  korv::foundation::MutexLock fields(fieldsMutex_);
  exportedProtocol_ = std::move(protocol);
}
std::shared_ptr<korv::ipc::ExportedObject> KRXPCClient::exportedObject() const {
  korv::foundation::MutexLock fields(fieldsMutex_);
  return exportedObject_;
}
void KRXPCClient::setExportedObject(std::shared_ptr<korv::ipc::ExportedObject> object) {
  korv::foundation::MutexLock fields(fieldsMutex_);
  exportedObject_ = std::move(object);
}
std::shared_ptr<Connection> KRXPCClient::clientConnection() const {
  korv::foundation::MutexLock fields(fieldsMutex_);
  return clientConnection_;
}
void KRXPCClient::setClientConnection(std::shared_ptr<Connection> connection) {
  // Only swaps the pointer. It neither invalidates the previous connection nor calls the
  // disconnection handler; that is the work of reset.
  korv::foundation::MutexLock fields(fieldsMutex_);
  clientConnection_ = std::move(connection);
}
std::function<void()> KRXPCClient::disconnectionHandler() const {
  korv::foundation::MutexLock fields(fieldsMutex_);
  return disconnectionHandler_;
}
void KRXPCClient::setDisconnectionHandler(std::function<void()> handler) {
  // reset copies the handler at the moment it drops a connection, so a replacement made after that
  // applies to the next drop.
  korv::foundation::MutexLock fields(fieldsMutex_);
  disconnectionHandler_ = std::move(handler);
}
void KRXPCClient::setPeerChecks(PeerChecks checks) {
  korv::foundation::MutexLock fields(fieldsMutex_);
  peerChecks_ = std::move(checks);
}
void KRXPCClient::setConnectionFactory(
    std::function<std::shared_ptr<Connection>(const std::string& service)> factory) {
  // An empty function brings back the default privileged connection.
  korv::foundation::MutexLock fields(fieldsMutex_);
  connectionFactory_ = std::move(factory);
}

// The service's life cycle and its connections: construction, start and
// stop, and the admission of each host's connection (the limits, the host
// group's verdict, the exported object) until it is forgotten. What a host
// asks on its connection: LUMOServiceRequests.cpp; the operator's commands
// to the hosts: LUMOServiceOperator.cpp.
#include "LUMOServiceController.h"

#include <fmt/format.h>
#include <grp.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "HostSession.h"
#include "ServiceLog.h"
#include "platform/clock/Clock.h"
#include "platform/ipc/Interface.h"
#include "xpc/KRAXPCExportedObject.h"
#include "xpc/KRCodeSignValidator.h"
#include "xpc/KRXPCCodes.h"
#include "xpc/KRXPCRequest.h"
#include "xpc/KRXPCResponse.h"
#include "xpc/XPCProtocol.h"

#include "korv/BuildSettings.h"

namespace korv::service {

namespace {

// The id of the group named `name`, or nullopt when there is none.
std::optional<gid_t> groupNamed(const std::string& name) {
  // A group's entry lists its members: the buffer grows for a long list,
  // up to a bound far beyond any real one.
  constexpr size_t kMaxEntryBytes = 1u << 20;
  // Doubles from 16 KiB to 1 MiB, seven tries at most. ERANGE alone means the buffer was too
  // small; other errors end the search.
  for (size_t size = 16384; size <= kMaxEntryBytes; size *= 2) {
    std::vector<char> buffer(size);
    struct group entry {};
    struct group* found = nullptr;
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) continue;
    // getgrnam_r() reports an unknown group as success with a null result, so both have to be
    // tested.
    if (error != 0 || !found) return std::nullopt;
    return found->gr_gid;
  }
  return std::nullopt;
}

}  // namespace

// Opens no socket; that is left to start(). The event budgets are a fraction of the events file's
// cap, or of the default cap when there is no events file. A missing host group is logged and not
// fatal, since hostGid() looks again later.
LUMOServiceController::LUMOServiceController(ServiceOptions options, RumPolicy policy,
                                             std::shared_ptr<EventsFile> events,
                                             HostRegistry::FactsLookup lookup,
                                             CallerCheck callerCheck)
    : options_(std::move(options)),
      policy_(answerFor(std::move(policy))),
      events_(std::move(events)),
      registry_(std::move(lookup)),
      eventBudgets_((events_ ? events_->maxBytes() : kEventsFileMaxBytes) / kEventFileSharesPerDay),
      callerCheck_(callerCheck ? std::move(callerCheck) : CallerCheck([](const auto& token) {
        return KRCodeSignValidator::isKorvaneProcessToken(token);
      })),
      limits_(kMaxConnectionsPerUid, options_.maxConnections.value_or(kMaxConnections)),
      browserWatch_(options_.browserPaths.value_or(
          std::vector<std::string>(kStandardBrowserPaths.begin(), kStandardBrowserPaths.end()))) {
  if (options_.allowUnsignedHosts) {
    ServiceLog::info("hosts without the maker's signature are let in (--allow-unsigned-hosts)");
  } else if (!hostGid()) {
    ServiceLog::error("the host group {} does not exist: hosts are refused until it does",
                      options_.hostGroup);
  }
}

// A negative hostGid_ means not found yet; the 64-bit type has room for that beside every group
// id, 0 included. Relaxed order is enough because the number alone is shared, and threads that
// look it up at the same time may each store their result.
std::optional<gid_t> LUMOServiceController::hostGid() {
  // Found once, kept: a group's id does not change while it exists. Until
  // then it is looked up again, so that a host package installed after the
  // service started (it creates the group) is served without a restart.
  if (const int64_t known = hostGid_.load(std::memory_order_relaxed); known >= 0) {
    return static_cast<gid_t>(known);
  }
  auto found = groupNamed(options_.hostGroup);
  if (found) hostGid_.store(*found, std::memory_order_relaxed);
  return found;
}

// By now the weak pointers held by the handlers no longer lock, so invalidation handlers that run
// from here skip forget().
LUMOServiceController::~LUMOServiceController() {
  stop();
}

std::shared_ptr<const LUMOServiceController::PolicyAnswer> LUMOServiceController::answerFor(
    RumPolicy policy) {
  // Rendered before the policy is moved from. Policy and text then travel in one immutable object,
  // so a reader cannot pair a new policy with an old text.
  std::string text = policy.answerText();
  return std::make_shared<const PolicyAnswer>(PolicyAnswer{std::move(policy), std::move(text)});
}

// Returns a copy; the loaded pointer keeps the answer alive while it is made, even if
// replacePolicy() swaps it meanwhile.
RumPolicy LUMOServiceController::policy() const {
  return policy_.load(std::memory_order_acquire)->policy;
}

void LUMOServiceController::replacePolicy(RumPolicy policy) {
  policy_.store(answerFor(std::move(policy)), std::memory_order_release);
}

std::string LUMOServiceController::versionText() {
  return fmt::format("LUMOServiceController {}", korv::build::kBundleVersion);
}

// Brings up the host listener, then the control socket, then the browser watch. If the control
// socket fails, the listener is taken down again, so a failed start leaves nothing listening. The
// object must be owned by a shared_ptr, because the callbacks hold weak pointers to it; strong
// ones would make the service keep itself alive through its own members.
korv::Result<void> LUMOServiceController::start() {
  if (!options_.listen) {
    ServiceLog::info("not listening (--no-listen)");
    browserWatch_.start();
    return {};
  }
  listener_ = korv::ipc::Listener::initWithMachServiceName(kServiceName);
  if (!listener_) return korv::Failure{"the service socket directory gives no valid socket path"};
  std::weak_ptr<LUMOServiceController> weak = weak_from_this();
  listener_->setDelegate([weak](const std::shared_ptr<korv::ipc::Connection>& connection) {
    auto self = weak.lock();
    return self && self->acceptConnection(connection);
  });
  if (!listener_->resume()) {
    // The text is built before the reset, because it reads the path from the listener.
    const std::string reason = fmt::format("cannot listen on {}", listener_->socketPath());
    listener_.reset();
    return korv::Failure{reason};
  }
  socketPath_ = listener_->socketPath();
  control_.setStatusSource([weak] {
    auto self = weak.lock();
    if (!self) return ServiceStatus{};
    // The dropped events start empty and are filled per user id below, split into those over the
    // rate and those over the share.
    ServiceStatus status{self->policy().version, self->registry_.status(), {}};
    for (const auto& [uid, dropped] : self->eventBudgets_.dropped()) {
      status.droppedEvents[uid] = {dropped.overRate, dropped.overShare};
    }
    return status;
  });
  auto serving =
      control_.start(controlSocketPath(socketPath_), [weak](const ControlRequest& request) {
        auto self = weak.lock();
        return self ? self->sendToHosts(request) : std::vector<ControlOutcome>{};
      });
  if (!serving) {
    // The listener is already resumed at this point, so it has to be invalidated and not merely
    // dropped.
    listener_->invalidate();
    listener_.reset();
    return serving;
  }
  ServiceLog::info("listening on {}", socketPath_);
  browserWatch_.start();
  return {};
}

// Stops taking in new work before closing what is open. Also runs when start() failed or did not
// listen, hence the test for a listener.
void LUMOServiceController::stop() {
  browserWatch_.stop();
  control_.stop();
  if (listener_) listener_->invalidate();
  std::vector<std::weak_ptr<korv::ipc::Connection>> connections;
  {
    // The connections are only collected under the lock. Invalidating one leads to forget(), which
    // takes the same mutex, so that has to wait until the lock is released.
    korv::foundation::MutexLock lock(mutex_);
    for (auto& [id, open] : connections_) connections.push_back(open.connection);
  }
  // Each invalidation handler forgets its connection (and its count).
  for (auto& weak : connections) {
    if (auto c = weak.lock()) c->invalidate();
  }
}

// Admits a connection in steps: expired unverified ones are closed, the limits decide, a victim is
// closed if needed, and the newcomer is entered in connections_ and set up. False means refused.
bool LUMOServiceController::acceptConnection(
    const std::shared_ptr<korv::ipc::Connection>& connection) {
  const korv::security::AuditToken token = connection->auditToken();
  const pid_t pid = token.pid();
  const uid_t uid = token.euid();
  // Done before the limits are asked, so that slots held by expired connections are free again and
  // do not cause a refusal or an eviction.
  closeStaleUnverified();
  uid_t evicted = 0;
  std::shared_ptr<korv::ipc::Connection> victim;
  ConnectionLimits::Verdict verdict;
  {
    // Admission and the victim's removal under one lock: the count the
    // admission gives back is the entry taken out here, never one that a
    // closing connection gives back meanwhile.
    korv::foundation::MutexLock lock(mutex_);
    verdict = limits_.admit(uid, &evicted);
    if (verdict == ConnectionLimits::Verdict::Evicting) victim = takeNewestOf(evicted);
  }
  if (verdict == ConnectionLimits::Verdict::UserFull ||
      verdict == ConnectionLimits::Verdict::AllFull) {
    const uint64_t refusals = limits_.refusalsOf(uid);
    // Logs the 1st, 10th, 100th refusal and so on, so a client that keeps reconnecting cannot
    // flood the log.
    if (isPowerOfTen(refusals)) {
      ServiceLog::error("connection from pid {} uid {} refused: {} (refusal {} of this user)", pid,
                        uid,
                        verdict == ConnectionLimits::Verdict::UserFull
                            ? fmt::format("{} connections of this user are open (limit {})",
                                          limits_.openOf(uid), limits_.perUidLimit())
                            : fmt::format("{} connections are open (limit {})", limits_.open(),
                                          limits_.totalLimit()),
                        refusals);
    }
    return false;  // the listener closes it
  }
  if (verdict == ConnectionLimits::Verdict::Evicting) {
    ServiceLog::info(
        "all {} connections are open: the newest of uid {}, the largest holder, is closed for "
        "pid {} uid {}",
        limits_.totalLimit(), evicted, pid, uid);
    // Called outside the lock, because the handler ends in forget(). That finds the entry already
    // gone and so gives no second count back. The victim is null when its connection object has
    // already been destroyed.
    if (victim) victim->invalidate();
  }
  const auto group = hostGid();
  // A host outside the group is not turned away here: it is set up as unverified, with the smaller
  // frame cap, and closed once its grace period is over.
  const bool verified = options_.allowUnsignedHosts || (group && token.egid() == *group);
  const HostRegistry::ConnectionId id = nextId_++;
  {
    // The entry goes in before the set-up, because forget() gives the admitted count back through
    // it. Without it, a failed set-up would leave the count taken for good.
    korv::foundation::MutexLock lock(mutex_);
    connections_[id] = Open{connection, uid, korv::Clock::get().now(), verified};
  }
  try {
    return setUpConnection(connection, id, token, verified);
  } catch (const std::exception& e) {
    // Out of threads or memory for this one: refuse it, keep the service.
    ServiceLog::error("connection from pid {} uid {} refused: {}", pid, uid, e.what());
    forget(id);
    return false;
  }
}

bool LUMOServiceController::setUpConnection(
    const std::shared_ptr<korv::ipc::Connection>& connection, HostRegistry::ConnectionId id,
    const korv::security::AuditToken& token, bool verified) {
  const pid_t pid = token.pid();
  // The result only changes the log line. A second host of the same parent still gets a working
  // connection, since it learns of its refusal from the answers to its requests.
  const bool accepted = registry_.add(id, pid, token.pidVersion(), token.euid());
  // Starts from the unverified cap and is replaced only for a verified host, by a value derived
  // from the payload limit of the policy in force now.
  size_t frameCap = kMaxUnverifiedFrameBytes;
  if (!verified) {
    registry_.setUnverified(id, "not-in-host-group");
  } else {
    // Its browser's certificate is looked at with the others next time.
    browserWatch_.noteBrowser(registry_.parentExecutableOf(id));
    frameCap =
        maxVerifiedFrameBytes(policy_.load(std::memory_order_acquire)->policy.maxPayloadSizeKiB);
  }
  connection->setMaximumFrameSize(frameCap);
  connection->setReadAccount(readBudgets_.accountOf(token.euid(), frameCap));
  ServiceLog::info("host connected: pid {} uid {}{}", pid, token.euid(),
                   accepted ? "" : " (refused: same parent as a connected host)");

  auto exported = korv::ipc::Interface::interfaceWithProtocol(XPCProtocol::protocol());
  configureAllowedClasses(*exported);
  connection->setExportedInterface(exported);
  connection->setExportedObject(KRAXPCExportedObject::make(
      std::make_shared<HostSession>(weak_from_this(), id, token, verified)));
  auto remote = korv::ipc::Interface::interfaceWithProtocol(KRAXPCProtocol::protocol());
  configureAllowedClasses(*remote);
  connection->setRemoteObjectInterface(remote);

  std::weak_ptr<LUMOServiceController> weak = weak_from_this();
  // Captures the id and a weak pointer, not the connection, which would otherwise own a handler
  // that owns it. Both handlers share it, and a second run finds nothing left to remove.
  auto gone = [weak, id, pid] {
    ServiceLog::info("host disconnected: pid {}", pid);
    if (auto self = weak.lock()) self->forget(id);
  };
  connection->setInvalidationHandler(gone);
  connection->setInterruptionHandler(gone);
  // Comes last: once resumed, the connection can deliver requests, and by then its limits,
  // exported object and handlers must be in place.
  connection->resume();
  return true;
}

// The caller holds mutex_. The entry's connection and uid are read before the erase destroys it.
// The caller invalidates the returned connection after unlocking; it is null when the object is
// already gone.
std::shared_ptr<korv::ipc::Connection> LUMOServiceController::takeOut(
    std::map<HostRegistry::ConnectionId, Open>::iterator it) {
  auto connection = it->second.connection.lock();
  limits_.release(it->second.uid);
  connections_.erase(it);
  return connection;
}

void LUMOServiceController::closeStaleUnverified() {
  const auto now = korv::Clock::get().now();
  std::vector<std::shared_ptr<korv::ipc::Connection>> stale;
  {
    korv::foundation::MutexLock lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Taken before takeOut() erases the entry, which makes `it` unusable; other iterators of a
      // map stay valid.
      auto next = std::next(it);
      if (!it->second.verified && now - it->second.since >= kUnverifiedGrace) {
        if (auto c = takeOut(it)) stale.push_back(std::move(c));
      }
      it = next;
    }
  }
  for (auto& c : stale) c->invalidate();
}

// The caller holds mutex_. Ids grow with each connection, so walking the map backwards meets the
// user's newest one first.
std::shared_ptr<korv::ipc::Connection> LUMOServiceController::takeNewestOf(uid_t victim) {
  // Its count was given back by the admission already.
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
    if (it->second.uid != victim) continue;
    auto connection = it->second.connection.lock();
    // A reverse iterator's base is the element after the one it shows. With ids 3, 5 and 8 and
    // `it` at 5, it.base() is 8 and std::next(it).base() is 5, the one to erase.
    connections_.erase(std::next(it).base());
    return connection;
  }
  return nullptr;
}

// Idempotent: a connection's count is given back once, whichever handler
// or failure path gets here first.
void LUMOServiceController::forget(HostRegistry::ConnectionId id) {
  // The registry has a lock of its own; calling it before taking mutex_ keeps the two from being
  // nested here.
  registry_.remove(id);
  korv::foundation::MutexLock lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  takeOut(it);
}

// Leaves the entry in place: the invalidation handler calls forget(), which removes it and gives
// the count back. An unknown id does nothing.
void LUMOServiceController::close(HostRegistry::ConnectionId id) {
  std::shared_ptr<korv::ipc::Connection> connection;
  {
    korv::foundation::MutexLock lock(mutex_);
    auto it = connections_.find(id);
    if (it != connections_.end()) connection = it->second.connection.lock();
  }
  if (connection) connection->invalidate();
}

}  // namespace korv::service

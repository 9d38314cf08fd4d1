// A stand-in host for the service's tests: connects to the service socket
// (named by $KORV_SERVICE_SOCKET_DIR) without any peer checks, exports
// KRAXPCProtocol so the service can call back, and is driven line by line on
// standard input. Every outcome is one line on standard output:
//
//   in: version [ms]       out: version <text> | version none | version error <e>
//                               | version timeout (no answer within ms, default 15000)
//   in: rum <message>      out: rum <result> <answer or "-"> <error description or "-">
//   in: event <id> <key>   out: event <result> <error description or "-">
//   in: raw <target> <action>   out: raw <result> <error description or "-">
//   (service calls in)     out: inbound <target> <action>
//   in: churn <n>          out: churn <pairs done> <failed connects>
//                          (n plain socket connect-and-close pairs)
//   in: churnxpc <n>       out: churnxpc <version answers> <other outcomes>
//                          (n connections that ask the version, then close)
//   in: flood <c> <e> <bytes>   out: flood <ok> <ratelimited> <other>
//                          (c connections at once, e events of <bytes> of
//                          data each on every one, all answers awaited)
//
// `FakeHost <socket path>` connects to that socket instead of the one
// $KORV_SERVICE_SOCKET_DIR names (a set-group-id copy ignores the variable).
// With KORV_FAKEHOST_FD=<n> in its environment it speaks over the connected
// socket it inherited as descriptor n instead of connecting itself (the
// attacker's side of a socket that another process connected). Like the
// host, it gives up a set-group-id group at start and raises it only around
// connect(), so a set-group-id copy connects as the genuine host does.
//
// An inbound stop (0x80, 7001) is answered with result 1 and ends the
// process with status 1, as the real host does; clear-logs (0x80, 50) is
// answered with result 1. End of input ends the process with status 0.
// Replies are awaited up to 15 s (longer than any delay the tests configure).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/FileHandle.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/PeerCredentials.h"
#include "platform/security/GroupPrivilege.h"
#include "xpc/KRAXPCExportedObject.h"
#include "xpc/KRAXPCRemoteProxy.h"
#include "xpc/KRXPCCodes.h"
#include "xpc/XPCProtocol.h"

namespace {

std::mutex gOutMutex;
void say(const std::string& line) {
  std::lock_guard lock(gOutMutex);
  std::cout << line << std::endl;
}

std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s.empty() ? "-" : s;
}

class Inbound final : public KRAXPCProtocol {
 public:
  void executeRequest(KRXPCRequestRef request, ResponseHandler handler) override {
    if (!request) return;
    say("inbound " + std::to_string(request->xpcTarget()) + " " +
        std::to_string(request->xpcAction()));
    handler(KRXPCResponse::responseFromBoolResult(true));
    if ((request->xpcTarget() & KRXPCTargetNativeHost) &&
        request->xpcAction() == KRXPCActionNativeHostStop) {
      _exit(1);
    }
  }
  void getVersionWithReply(VersionReply reply) override { reply(std::string("FakeHost")); }
};

// Waits for one callback.
template <typename T>
struct Slot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  void set(T v) {
    std::lock_guard lock(m);
    if (!value) value = std::move(v);
    cv.notify_all();
  }
};

std::shared_ptr<korv::ipc::Connection> newConnection() {
  auto connection = korv::ipc::Connection::initWithMachServiceName(
      "com.korvane.LUMOServiceController", korv::ipc::Connection::kPrivileged);
  auto remote = korv::ipc::Interface::interfaceWithProtocol(XPCProtocol::protocol());
  configureAllowedClasses(*remote);
  connection->setRemoteObjectInterface(remote);
  return connection;
}

std::string churn(int n) {
  auto path = korv::ipc::Connection::socketPathForServiceName("com.korvane.LUMOServiceController");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.value_or("").c_str(), sizeof addr.sun_path - 1);
  int done = 0, failed = 0;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ++done;
    } else {
      ++failed;
    }
    if (fd >= 0) ::close(fd);
  }
  return "churn " + std::to_string(done) + " " + std::to_string(failed);
}

std::string churnXpc(int n) {
  int answered = 0, other = 0;
  for (int i = 0; i < n; ++i) {
    auto connection = newConnection();
    connection->resume();
    auto slot = std::make_shared<Slot<bool>>();
    auto proxy = KRAXPCRemoteProxy::make(connection->remoteObjectProxyWithErrorHandler(
        [slot](const fnd::Error&) { slot->set(false); }));
    proxy->getVersionWithReply([slot](const std::optional<std::string>& v) { slot->set(!!v); });
    std::unique_lock lock(slot->m);
    slot->cv.wait_for(lock, std::chrono::seconds(15), [&] { return slot->value.has_value(); });
    (slot->value.value_or(false) ? answered : other)++;
    lock.unlock();
    connection->invalidate();
  }
  return "churnxpc " + std::to_string(answered) + " " + std::to_string(other);
}

std::string flood(int connections, int eventsEach, size_t bytes) {
  struct Tally {
    std::mutex m;
    std::condition_variable cv;
    int ok = 0, limited = 0, other = 0;
    int total() const { return ok + limited + other; }
  };
  auto tally = std::make_shared<Tally>();
  auto count = [tally](int result) {
    std::lock_guard lock(tally->m);
    (result == 1 ? tally->ok : result == 2 ? tally->limited : tally->other)++;
    tally->cv.notify_all();
  };
  fnd::Dictionary params{{"eventID", fnd::Value(int64_t{3303169})},
                         {"eventKey", fnd::Value("reason")},
                         {"eventData", fnd::Value(std::string(bytes, 'x'))},
                         {"eventTimeUs", fnd::Value(int64_t{1700000000000000})}};
  auto request =
      std::make_shared<KRXPCRequest>(KRXPCTargetORQ, KRXPCActionSendEventsToORQ,
                                     fnd::Dictionary{{KRXPCRequestParamsKey, fnd::Value(params)}});
  std::vector<std::shared_ptr<korv::ipc::Connection>> open;
  for (int c = 0; c < connections; ++c) {
    auto connection = newConnection();
    connection->resume();
    open.push_back(connection);
    auto proxy = KRAXPCRemoteProxy::make(
        connection->remoteObjectProxyWithErrorHandler([count](const fnd::Error&) { count(-1); }));
    for (int e = 0; e < eventsEach; ++e) {
      proxy->executeRequest(request, [count](KRXPCResponseRef r) { count(r ? r->result() : -1); });
    }
  }
  std::unique_lock lock(tally->m);
  tally->cv.wait_for(lock, std::chrono::seconds(100),
                     [&] { return tally->total() >= connections * eventsEach; });
  std::string out = "flood " + std::to_string(tally->ok) + " " + std::to_string(tally->limited) +
                    " " + std::to_string(tally->other);
  lock.unlock();
  for (auto& c : open) c->invalidate();
  return out;
}

// The connection to speak over: the inherited one KORV_FAKEHOST_FD names, or
// a new one to the service.
std::shared_ptr<korv::ipc::Connection> mainConnection(const char* socketPath) {
  const char* inherited = std::getenv("KORV_FAKEHOST_FD");
  if (!inherited && socketPath) {
    return korv::ipc::Connection::initWithSocketPath(
        socketPath, "com.korvane.LUMOServiceController", korv::ipc::Connection::kPrivileged);
  }
  if (!inherited) {
    return korv::ipc::Connection::initWithMachServiceName("com.korvane.LUMOServiceController",
                                                          korv::ipc::Connection::kPrivileged);
  }
  const int fd = std::atoi(inherited);
  auto peer = korv::ipc::auditTokenForSocket(fd);
  if (!peer) return nullptr;
  return korv::ipc::Connection::fromAcceptedSocket(korv::foundation::FileHandle(fd), *peer);
}

}  // namespace

int main(int argc, char** argv) {
  if (!korv::security::dropEffectiveGroup()) return 2;
  auto connection = mainConnection(argc > 1 ? argv[1] : nullptr);
  if (!connection) return 2;
  auto remote = korv::ipc::Interface::interfaceWithProtocol(XPCProtocol::protocol());
  configureAllowedClasses(*remote);
  connection->setRemoteObjectInterface(remote);
  auto exported = korv::ipc::Interface::interfaceWithProtocol(KRAXPCProtocol::protocol());
  configureAllowedClasses(*exported);
  connection->setExportedInterface(exported);
  connection->setExportedObject(KRAXPCExportedObject::make(std::make_shared<Inbound>()));
  connection->resume();

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    auto errorSlot = std::make_shared<Slot<std::string>>();
    auto proxy = KRAXPCRemoteProxy::make(connection->remoteObjectProxyWithErrorHandler(
        [errorSlot](const fnd::Error& e) { errorSlot->set(e.description()); }));
    if (verb == "churn" || verb == "churnxpc") {
      int n = 0;
      in >> n;
      say(verb == "churn" ? churn(n) : churnXpc(n));
      continue;
    }
    if (verb == "flood") {
      int connections = 0, eventsEach = 0;
      size_t bytes = 0;
      in >> connections >> eventsEach >> bytes;
      say(flood(connections, eventsEach, bytes));
      continue;
    }
    if (verb == "version") {
      int waitMs = 15000;
      in >> waitMs;
      auto slot = std::make_shared<Slot<std::optional<std::string>>>();
      proxy->getVersionWithReply([slot](const std::optional<std::string>& v) { slot->set(v); });
      // Whichever comes first: the reply or the error.
      for (int i = 0; i < waitMs / 10; ++i) {
        {
          std::lock_guard a(slot->m);
          std::lock_guard b(errorSlot->m);
          if (slot->value || errorSlot->value) break;
        }
        usleep(10000);
      }
      if (slot->value) {
        say("version " + (*slot->value ? oneLine(**slot->value) : std::string("none")));
      } else if (errorSlot->value) {
        say("version error " + oneLine(*errorSlot->value));
      } else {
        say("version timeout");
      }
      continue;
    }
    std::optional<KRXPCRequestRef> request;
    if (verb == "rum") {
      std::string message;
      std::getline(in >> std::ws, message);
      request = std::make_shared<KRXPCRequest>(
          KRXPCTargetORQ, KRXPCActionNativeCommandRequest,
          fnd::Dictionary{{KRXPCRequestParamsKey, fnd::Value(message)}});
    } else if (verb == "event") {
      int64_t id = 0;
      std::string key;
      in >> id >> key;
      fnd::Dictionary params{{"eventID", fnd::Value(id)},
                             {"eventKey", fnd::Value(key == "-" ? "" : key)},
                             {"eventData", fnd::Value("")},
                             {"eventTimeUs", fnd::Value(int64_t{1700000000000000})}};
      request = std::make_shared<KRXPCRequest>(
          KRXPCTargetORQ, KRXPCActionSendEventsToORQ,
          fnd::Dictionary{{KRXPCRequestParamsKey, fnd::Value(params)}});
    } else if (verb == "raw") {
      int32_t target = 0, action = 0;
      in >> target >> action;
      request = std::make_shared<KRXPCRequest>(target, action, std::nullopt);
    } else {
      say("unknown verb");
      continue;
    }
    auto slot = std::make_shared<Slot<KRXPCResponseRef>>();
    proxy->executeRequest(*request, [slot](KRXPCResponseRef r) { slot->set(r); });
    for (int i = 0; i < 1500; ++i) {
      {
        std::lock_guard a(slot->m);
        std::lock_guard b(errorSlot->m);
        if (slot->value || errorSlot->value) break;
      }
      usleep(10000);
    }
    if (!slot->value) {
      say(verb + " error " + oneLine(errorSlot->value.value_or("timeout")));
      continue;
    }
    KRXPCResponseRef r = *slot->value;
    std::string result = r ? std::to_string(r->result()) : "nil";
    std::string error = r && r->error() ? r->error()->description() : "";
    if (verb == "rum") {
      const std::string* answer = r && r->responseInfo()
                                      ? fnd::findString(*r->responseInfo(), KRXPCResponseParamsKey)
                                      : nullptr;
      say("rum " + result + " " + oneLine(answer ? *answer : "") + " " + oneLine(error));
    } else {
      say(verb + " " + result + " " + oneLine(error));
    }
  }
  connection->invalidate();
  return 0;
}

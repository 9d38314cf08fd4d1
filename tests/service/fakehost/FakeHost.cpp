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
//
// An inbound stop (0x80, 7001) is answered with result 1 and ends the
// process with status 1, as the real host does; clear-logs (0x80, 50) is
// answered with result 1. End of input ends the process with status 0.
// Replies are awaited up to 15 s (longer than any delay the tests configure).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "platform/xpc/Connection.h"
#include "platform/xpc/Interface.h"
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

}  // namespace

int main() {
  auto connection = korv::xpc::Connection::initWithMachServiceName(
      "com.korvane.LUMOServiceController", korv::xpc::Connection::kPrivileged);
  if (!connection) return 2;
  auto remote = korv::xpc::Interface::interfaceWithProtocol(XPCProtocol::protocol());
  configureAllowedClasses(*remote);
  connection->setRemoteObjectInterface(remote);
  auto exported = korv::xpc::Interface::interfaceWithProtocol(KRAXPCProtocol::protocol());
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

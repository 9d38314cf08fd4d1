// The monitoring service and the processes around the host as the relay's
// unit tests, its benchmark and its fuzzer play them, at the relay's seams:
//
//   RecordingService  a connector that always connects and hands out itself
//                     as the service's proxy: it keeps every request the
//                     relay sends, answers RUM commands with `answer` (a
//                     failure answer when `reachable` is false) and events
//                     with success.
//   FixedEnvironment  a parent process and a service watch the test sets.
//
// The relay sends from the global queue, so a request may reach the
// service after the call that raised it returned, and two events in either
// order: the accessors first wait (in real time, bounded) until the relays
// that use the service have no event in flight, and give events in the
// order the relay raised them (by the time each carries; the test clocks
// tick, so no two events of a test carry the same time).
//
// Thread safety: every member may be called from any thread; the knobs
// (`answer`, `reachable`) are set before the relay sends.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/KLUMOHostEnvironment.h"
#include "relay/KLUMONativeService.h"
#include "relay/KLUMOServiceConnector.h"
#include "xpc/KRXPCCodes.h"

namespace korv::test {

struct RaisedEvent {
  int64_t id;
  std::string key;
  std::string data;
  int64_t timeUs = 0;
};

class RecordingService final : public KLUMOServiceConnector,
                               public KRAXPCProtocol,
                               public std::enable_shared_from_this<RecordingService> {
 public:
  // ---- The seam ----
  void exportHost(std::shared_ptr<KRAXPCProtocol> host) override {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
  }
  void connect(ProxyCompletion completion) override {
    if (completion) completion(shared_from_this(), std::nullopt);
  }
  void executeRequest(KRXPCRequestRef request, ResponseHandler handler) override {
    std::string text;
    bool ok;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      text = answer;
      ok = reachable;
    }
    if (!handler) return;
    if (request && request->xpcAction() == KRXPCActionNativeCommandRequest) {
      handler(ok ? KRXPCResponse::initWithResult(KRXPCResultSuccess,
                                                 fnd::Dictionary{{KRXPCResponseParamsKey, text}})
                 : KRXPCResponse::initWithResult(KRXPCResultFailure));
      return;
    }
    handler(KRXPCResponse::initWithResult(KRXPCResultSuccess));
  }
  void getVersionWithReply(VersionReply reply) override {
    if (reply) reply("1.0");
  }

  // Makes a relay on this service (and `environment`, default: a parent
  // that no check accepts and a running service) that the accessors wait
  // for.
  std::shared_ptr<KLUMONativeService> makeRelay(
      int inputFd = -1, int outputFd = -1, korv::Clock* clock = nullptr,
      std::shared_ptr<KLUMOHostEnvironment> environment = nullptr);

  // ---- What the relay sent ----
  std::vector<KRXPCRequestRef> requests() {
    settle();
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The texts of the RUM commands, in the order they were sent.
  std::vector<std::string> commandsCopy() {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r->xpcAction() != KRXPCActionNativeCommandRequest || !r->requestInfo()) continue;
      const std::string* text = fnd::findString(*r->requestInfo(), KRXPCRequestParamsKey);
      out.push_back(text ? *text : std::string());
    }
    return out;
  }
  // The events, in the order they were raised.
  std::vector<RaisedEvent> eventsCopy() {
    std::vector<RaisedEvent> out;
    for (const auto& r : requests()) {
      if (r->xpcAction() != KRXPCActionSendEventsToORQ || !r->requestInfo()) continue;
      const fnd::Dictionary* e = fnd::findDictionary(*r->requestInfo(), KRXPCRequestParamsKey);
      if (!e) continue;
      auto number = [&](const char* key) {
        const fnd::Value* v = fnd::find(*e, key);
        return v && v->number() ? v->number()->int64Value() : int64_t{0};
      };
      auto text = [&](const char* key) {
        const std::string* s = fnd::findString(*e, key);
        return s ? *s : std::string();
      };
      out.push_back(
          {number("eventID"), text("eventKey"), text("eventData"), number("eventTimeUs")});
    }
    std::stable_sort(out.begin(), out.end(), [](const RaisedEvent& a, const RaisedEvent& b) {
      return a.timeUs < b.timeUs;
    });
    return out;
  }
  int countEvents(int64_t id) {
    const auto events = eventsCopy();
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [&](const RaisedEvent& e) { return e.id == id; }));
  }
  // The host as the service reaches it (its exported object).
  std::shared_ptr<KRAXPCProtocol> host() {
    std::lock_guard lock(mutex_);
    return host_;
  }

  // The answer a RUM command gets, and whether it gets one at all.
  std::string answer;
  bool reachable = true;

 private:
  // Until no relay made here has an event on its way (at most 10 s).
  void settle() {
    std::vector<std::weak_ptr<KLUMONativeService>> relays;
    {
      std::lock_guard lock(mutex_);
      relays = relays_;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto& weak : relays) {
      auto relay = weak.lock();
      while (relay && !relay->waitForOutstandingEvents(korv::Clock::Duration::zero()) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  std::mutex mutex_;
  std::vector<KRXPCRequestRef> requests_;
  std::vector<std::weak_ptr<KLUMONativeService>> relays_;
  std::shared_ptr<KRAXPCProtocol> host_;
};

// The processes around the host, as the test sets them.
class FixedEnvironment final : public KLUMOHostEnvironment {
 public:
  // 0 names no process: the caller check refuses it without an event.
  explicit FixedEnvironment(pid_t parent = 0) : parent_(parent) {}

  pid_t parentProcess() override {
    std::function<void()> onAsk;
    pid_t parent;
    {
      std::lock_guard lock(mutex_);
      onAsk = onParentAsked;
      parent = parent_;
    }
    if (onAsk) onAsk();
    return parent;
  }
  bool watchService(std::function<void()> onServiceGone) override {
    bool running;
    {
      std::lock_guard lock(mutex_);
      watchBlock = onServiceGone;
      running = serviceRunning;
    }
    if (!running && onServiceGone) onServiceGone();
    return running;
  }
  void setParent(pid_t parent) {
    std::lock_guard lock(mutex_);
    parent_ = parent;
  }

  // Runs each time the relay asks for its parent (a check begins).
  std::function<void()> onParentAsked;
  bool serviceRunning = true;
  std::function<void()> watchBlock;

 private:
  std::mutex mutex_;
  pid_t parent_;
};

inline std::shared_ptr<KLUMONativeService> RecordingService::makeRelay(
    int inputFd, int outputFd, korv::Clock* clock,
    std::shared_ptr<KLUMOHostEnvironment> environment) {
  auto relay = KLUMONativeService::create(
      inputFd, outputFd, shared_from_this(),
      environment ? std::move(environment) : std::make_shared<FixedEnvironment>(), clock);
  std::lock_guard lock(mutex_);
  relays_.push_back(relay);
  return relay;
}

}  // namespace korv::test

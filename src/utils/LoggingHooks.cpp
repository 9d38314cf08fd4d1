#include "utils/LoggingHooks.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/foundation/NoDestructor.h"

namespace KRUtils::Logging {

namespace {

struct Hooks {
  MessageFilter filter;
  MessageSink sink;
};

// Hooks are replaced as a whole and read through an atomic shared pointer so
// that a log call never sees half an installation.
// Never destroyed: a thread still logging while the process exits (exit()
// from a service-request thread) must not meet a destroyed slot.
std::atomic<std::shared_ptr<const Hooks>>& hooksSlot() {
  static korv::foundation::NoDestructor<std::atomic<std::shared_ptr<const Hooks>>> slot;
  return *slot;
}

// All three are constant-initialised, so they are usable from other
// translation units' static initialisers whatever the order.
std::atomic<void (*)()> gBootstrap{nullptr};
std::atomic<bool> gBootstrapped{false};
std::mutex gBootstrapMutex;
// Set while this thread runs the bootstrap: a log call made by the bootstrap
// itself must not wait for the bootstrap (it would wait on itself).
thread_local bool tInBootstrap = false;

}  // namespace

void installHooks(MessageFilter filter, MessageSink sink) {
  hooksSlot().store(std::make_shared<const Hooks>(Hooks{std::move(filter), std::move(sink)}),
                    std::memory_order_release);
}

void registerBootstrap(void (*bootstrap)()) {
  gBootstrap.store(bootstrap);
}

void ensureBootstrapped() {
  if (gBootstrapped.load(std::memory_order_acquire) || tInBootstrap) return;
  std::lock_guard lock(gBootstrapMutex);
  if (gBootstrapped.load(std::memory_order_relaxed)) return;
  auto bootstrap = gBootstrap.load();
  if (bootstrap == nullptr) return;
  tInBootstrap = true;
  try {
    bootstrap();
  } catch (...) {
    // A failed installation leaves the hooks as they were; it is not retried
    // on every log call.
  }
  tInBootstrap = false;
  gBootstrapped.store(true, std::memory_order_release);
}

void dispatch(const CMessageContext& context, const std::string& message) {
  dispatchLazy(
      context, [](const void* state) { return *static_cast<const std::string*>(state); }, &message);
}

void dispatchLazy(const CMessageContext& context, MessageMaker make, const void* state) {
  try {
    auto hooks = hooksSlot().load(std::memory_order_acquire);
    if (!hooks) return;
    if (hooks->filter && hooks->filter(context) != 0) return;
    if (!hooks->sink) return;
    hooks->sink(context, make(state));
  } catch (...) {
  }
}

}  // namespace KRUtils::Logging

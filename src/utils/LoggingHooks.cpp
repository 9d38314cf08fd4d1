#include "utils/LoggingHooks.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace KRUtils::Logging {

namespace {

struct Hooks {
  MessageFilter filter;
  MessageSink sink;
};

// Hooks are replaced as a whole and read through an atomic shared pointer so
// that a log call never sees half an installation.
std::shared_ptr<const Hooks>& hooksSlot() {
  static std::shared_ptr<const Hooks> slot;
  return slot;
}

std::atomic<void (*)()> gBootstrap{nullptr};
std::once_flag gBootstrapOnce;

}  // namespace

void installHooks(MessageFilter filter, MessageSink sink) {
  auto hooks = std::make_shared<const Hooks>(Hooks{std::move(filter), std::move(sink)});
  std::atomic_store(&hooksSlot(), std::move(hooks));
}

void registerBootstrap(void (*bootstrap)()) { gBootstrap.store(bootstrap); }

void ensureBootstrapped() {
  std::call_once(gBootstrapOnce, [] {
    if (auto fn = gBootstrap.load()) fn();
  });
}

void dispatch(const CMessageContext& context, const std::string& message) {
  try {
    auto hooks = std::atomic_load(&hooksSlot());
    if (!hooks) return;
    if (hooks->filter && hooks->filter(context) != 0) return;
    if (hooks->sink) hooks->sink(context, message);
  } catch (...) {
  }
}

}  // namespace KRUtils::Logging

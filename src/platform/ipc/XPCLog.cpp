/*
 * Passes each line to the installed hook, or to oslog when there is none.
 */
#include "platform/ipc/XPCLog.h"

#include <mutex>

#include "platform/oslog/OSLog.h"

namespace korv::ipc {

namespace {

std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}

LogHook& hookSlot() {
  static LogHook hook;
  return hook;
}

}  // namespace

void setLogHook(LogHook hook) {
  std::lock_guard lock(hookMutex());
  hookSlot() = std::move(hook);
}

void log(LogLevel level, const std::string& message) {
  // Called on a copy after the lock is released: a hook that logs or swaps the hook itself would
  // otherwise deadlock on this mutex.
  LogHook hook;
  {
    std::lock_guard lock(hookMutex());
    hook = hookSlot();
  }
  if (hook) {
    hook(level, message);
    return;
  }
  // Info has no branch of its own and goes out as Default.
  const auto type = level == LogLevel::Error   ? oslog::EntryType::Error
                    : level == LogLevel::Debug ? oslog::EntryType::Debug
                                               : oslog::EntryType::Default;
  oslog::write(type, message.c_str());
}

}  // namespace korv::ipc

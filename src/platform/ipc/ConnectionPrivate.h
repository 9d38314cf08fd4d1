// Connection's state, shared by its implementation files (Connection.cpp:
// construction, accessors and life cycle; ConnectionMessages.cpp: sending
// and receiving). Not for use outside them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Mutex.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/FrameChannel.h"
#include "platform/security/AuditToken.h"

namespace korv::ipc {

struct Connection::Pending {
  std::string selector;
  ReplyHandler reply;
  ErrorHandler errorHandler;
};

struct Connection::Private {
  // Every field up to `channel`.
  mutable foundation::Mutex mutex;
  State state KORV_GUARDED_BY(mutex) = State::Created;
  bool resumed KORV_GUARDED_BY(mutex) = false;
  std::shared_ptr<Interface> remoteInterface KORV_GUARDED_BY(mutex);
  std::shared_ptr<Interface> exportedInterface KORV_GUARDED_BY(mutex);
  std::shared_ptr<ExportedObject> exported KORV_GUARDED_BY(mutex);
  std::function<void()> interruption KORV_GUARDED_BY(mutex);
  std::function<void()> invalidation KORV_GUARDED_BY(mutex);
  security::AuditToken token KORV_GUARDED_BY(mutex);
  std::map<uint64_t, Pending> pending KORV_GUARDED_BY(mutex);
  uint64_t nextReply KORV_GUARDED_BY(mutex) = 1;

  // The socket: adopted once before reading starts (under `mutex`), closed
  // with the connection; writes are serialised by the channel itself.
  FrameChannel channel;
};

// The connection's side of its frame channel: holds the connection while
// its socket is read (a resumed connection keeps itself alive until it ends).
struct Connection::Reader final : FrameChannel::Receiver {
  explicit Reader(std::shared_ptr<Connection> c) : connection(std::move(c)) {}
  Result<FrameChannel::Delivery> frameReceived(FrameBuffer& frame) override {
    return connection->handleFrame(frame);
  }
  void frameRefused(const std::string& why) override { connection->refuse(why); }
  void readEnded(const std::string& why, bool refused) override {
    connection->readEnded(why, refused);
  }
  void writeEnded(const std::string& why) override { connection->writeEnded(why); }
  std::shared_ptr<Connection> connection;
};

// A service name as errors and log lines give it ("" for a listener's
// connection).
inline std::string describeName(const std::optional<std::string>& name) {
  return name ? *name : "";
}

}  // namespace korv::ipc

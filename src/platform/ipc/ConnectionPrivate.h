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
  mutable std::mutex mutex;  // guards every field up to `channel`
  State state = State::Created;
  bool resumed = false;
  std::shared_ptr<Interface> remoteInterface;
  std::shared_ptr<Interface> exportedInterface;
  std::shared_ptr<ExportedObject> exported;
  std::function<void()> interruption;
  std::function<void()> invalidation;
  security::AuditToken token;
  std::map<uint64_t, Pending> pending;
  uint64_t nextReply = 1;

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

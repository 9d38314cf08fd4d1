// What travels between the two ends of a connection:
//
//   an invocation  selector, its archived arguments, and a reply number
//                  when the selector takes a reply block;
//   a reply        that number and the reply block's arguments.
//
// Arguments are Foundation values; nullopt is nil. Records defined above the
// platform layer travel as fnd::ObjectRef of a SecureCoding object.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace korv::ipc {

class Connection;

using Arguments = std::vector<std::optional<fnd::Value>>;

// A reply block: receives the reply's arguments.
using ReplyHandler = std::function<void(Arguments)>;
// A proxy's error handler: receives why a message could not be delivered
// or answered.
using ErrorHandler = std::function<void(const fnd::Error&)>;

struct Invocation {
  std::string selector;
  Arguments arguments;
  // The connection the invocation arrived on (also Connection::currentConnection()
  // while the exported object runs).
  std::weak_ptr<Connection> connection;
};

// The object a connection exports (NSXPCConnection.exportedObject). Its
// invoke runs on the connection's serial queue, one invocation at a time.
class ExportedObject {
 public:
  virtual ~ExportedObject() = default;
  // `reply` is empty when the selector takes no reply block. Otherwise it
  // sends the reply: call it at most once (later calls are ignored), from
  // any thread, now or later. A reply never sent leaves the peer waiting
  // until the connection ends, as an unanswered reply block does.
  virtual void invoke(const Invocation& invocation, ReplyHandler reply) = 0;
};

}  // namespace korv::ipc

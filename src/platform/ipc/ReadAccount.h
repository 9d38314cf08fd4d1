// Bytes in flight of a group of sockets that the read loop charges to one
// account: the bytes a socket has buffered of the frame it is reading,
// charged as they arrive, and a whole frame from its hand-off to its sink
// until the sink gives the reading turn back. The loop asks before it
// reads; an account at its budget grants nothing, and the socket then waits
// (not read, its bytes in the kernel's buffer) until the account's bytes
// drain. So that bytes always drain, one socket of the account at a time
// (the first found waiting in the middle of a frame) reads its frame to the
// end past the budget (takeAnyway), and holds that turn until its sink gives
// the frame back: an account holds at most its budget plus one frame, and partial frames of many
// sockets cannot fill it for good. Who the group is (one user's connections) is the owner's
// business: the loop sees only the account.
//
// Thread safety: take and giveBack may be called from any read thread at
// once.
#pragma once

#include <atomic>
#include <cstddef>

namespace korv::ipc {

class ReadAccount {
 public:
  virtual ~ReadAccount() = default;
  // Up to `want` (> 0) more bytes in flight: the bytes granted, 0 when the
  // account is at its budget.
  virtual size_t take(size_t want) = 0;
  // `bytes` more in flight past the budget, for the frame that leads.
  virtual void takeAnyway(size_t bytes) = 0;
  // `bytes` taken before are no longer in flight.
  virtual void giveBack(size_t bytes) = 0;

 private:
  friend class ReadLoop;
  // The socket whose frame may pass the budget: set by the read loop under
  // its lock, cleared by that socket's reader.
  std::atomic<void*> leader_{nullptr};
};

}  // namespace korv::ipc

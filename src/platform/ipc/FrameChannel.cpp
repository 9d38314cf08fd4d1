#include "platform/ipc/FrameChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>

namespace korv::ipc {

namespace {

// The receiver's decoding of one frame; whatever the frame does to it (a
// throw, a failed allocation) refuses only this frame.
Result<FrameChannel::Delivery> decode(FrameChannel::Receiver& receiver, FrameBuffer& frame) {
  const size_t size = frame.size();  // the receiver may release the frame
  try {
    return receiver.frameReceived(frame);
  } catch (const std::bad_alloc&) {
    return Failure{"no memory to decode a frame of " + std::to_string(size) + " bytes"};
  } catch (const std::exception& e) {
    return Failure{std::string("decoding failed: ") + e.what()};
  } catch (...) {
    return Failure{"decoding failed"};
  }
}

// On the queue: the decoded frame's delivery, or its refusal.
void deliver(FrameChannel::Receiver& receiver, Result<FrameChannel::Delivery>& decoded) {
  if (!decoded) {
    receiver.frameRefused(decoded.error());
    return;
  }
  if (!*decoded) return;
  try {
    (*decoded)();
  } catch (...) {
    // A delivery that throws is dropped, as the queue drops a throwing
    // task; the socket is still read again below.
  }
  *decoded = nullptr;  // its captures (the decoded message) end here
}

}  // namespace

// The channel's side of the read loop: decodes each frame (on the loop when
// small, on the queue when large), runs its delivery on the queue and gives
// the reading turn back after it.
struct FrameChannel::Sink final : FrameSink {
  Sink(std::shared_ptr<Receiver> r, std::shared_ptr<DeliveryQueue> q,
       std::shared_ptr<FrameWriter> w)
      : receiver(std::move(r)), queue(std::move(q)), writer(std::move(w)) {}

  void frameArrived(void* ticket, FrameBuffer& frame) override {
    // The sink, and with it the writer, lives until the read loop has
    // finished the socket, which waits for this frame's turn to come back.
    FrameWriter* const out = writer.get();
    if (frame.size() <= kLoopDecodeLimit) {
      // Decoded here, where the frame is; the buffer stays with the loop.
      DeliveryQueue::Task delivery = [receiver = receiver, ticket, out,
                                      decoded = decode(*receiver, frame)]() mutable {
        deliver(*receiver, decoded);
        // Always, once the outbox has room: after a refusal the socket is
        // shut down, and the read loop then sees its end and lets go of the
        // receiver.
        out->resumeReading(ticket);
      };
      // With the queue idle and another read thread waiting, delivered on
      // this thread: no worker has to be woken for it.
      if (queue->idle() && ReadLoop::instance().handOff())
        queue->runHere(std::move(delivery));
      else
        queue->async(std::move(delivery));
      return;
    }
    auto held = std::make_shared<FrameBuffer>(std::move(frame));
    queue->async([receiver = receiver, ticket, held, out] {
      auto decoded = decode(*receiver, *held);
      *held = FrameBuffer();  // the frame's memory goes before the next is read
      deliver(*receiver, decoded);
      out->resumeReading(ticket);
    });
  }
  void readEnded(const std::string& why, bool refused) override {
    receiver->readEnded(why, refused);
  }

  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<DeliveryQueue> queue;
  std::shared_ptr<FrameWriter> writer;
};

FrameChannel::~FrameChannel() {
  // The writer may outlive the channel (the read loop may be about to
  // serve it): it stops using the socket before the socket is closed.
  if (writer_) writer_->close(EPIPE);
  socket_.reset();
}

void FrameChannel::adopt(foundation::FileHandle fd) {
  writer_ = FrameWriter::make(fd.get());
  socket_ = std::move(fd);
  fd_.store(socket_.get());
}

Result<void> FrameChannel::start(std::shared_ptr<Receiver> receiver,
                                 std::shared_ptr<DeliveryQueue> queue, size_t maxFrame,
                                 std::shared_ptr<ReadAccount> account) {
  if (!writer_) return Failure{"no socket"};
  std::weak_ptr<Receiver> weak = receiver;
  writer_->onEnded([weak](const std::string& why) {
    if (auto r = weak.lock()) r->writeEnded(why);
  });
  return ReadLoop::instance().add(
      fd(), std::make_shared<Sink>(std::move(receiver), std::move(queue), writer_), maxFrame,
      std::move(account));
}

bool FrameChannel::send(ArchiveBytes&& body, Outbox::Failed failed, bool mayWait) {
  if (!writer_) {
    errno = EBADF;
    return false;
  }
  return writer_->send(std::move(body), std::move(failed), mayWait);
}

bool FrameChannel::callerMayWait() {
  return !ReadLoop::onLoopThread() && !DeliveryQueue::onDeliveryThread();
}

void FrameChannel::shutdown() {
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (writer_) writer_->close(EPIPE);
}

}  // namespace korv::ipc

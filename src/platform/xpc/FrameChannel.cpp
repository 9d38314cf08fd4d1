#include "platform/xpc/FrameChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <new>

namespace korv::xpc {

// The channel's side of the read loop: takes each frame to the queue and
// gives the reading turn back when the receiver is done with it.
struct FrameChannel::Sink final : FrameSink {
  Sink(std::shared_ptr<Receiver> r, std::shared_ptr<DeliveryQueue> q)
      : receiver(std::move(r)), queue(std::move(q)) {}

  void frameArrived(void* ticket, FrameBuffer frame) override {
    auto held = std::make_shared<FrameBuffer>(std::move(frame));
    queue->async([receiver = receiver, ticket, held] {
      std::string why;
      bool accepted = false;
      const size_t size = held->size();  // the receiver may release the frame
      // Whatever the frame does to the decoder, only this frame is refused.
      try {
        accepted = receiver->frameReceived(*held, why);
      } catch (const std::bad_alloc&) {
        why = "no memory to decode a frame of " + std::to_string(size) + " bytes";
      } catch (const std::exception& e) {
        why = std::string("decoding failed: ") + e.what();
      } catch (...) {
        why = "decoding failed";
      }
      *held = FrameBuffer();  // the frame's memory goes before the next is read
      if (!accepted) receiver->frameRefused(why);
      // Always: after a refusal the socket is shut down, and the read loop
      // then sees its end and lets go of the receiver.
      ReadLoop::instance().resume(ticket);
    });
  }
  void readEnded(const std::string& why, bool refused) override {
    receiver->readEnded(why, refused);
  }

  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<DeliveryQueue> queue;
};

FrameChannel::~FrameChannel() {
  const int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

bool FrameChannel::start(std::shared_ptr<Receiver> receiver, std::shared_ptr<DeliveryQueue> queue,
                         std::string* why) {
  return ReadLoop::instance().add(
      fd(), std::make_shared<Sink>(std::move(receiver), std::move(queue)), why);
}

bool FrameChannel::write(const uint8_t* body, size_t size) {
  std::lock_guard lock(writeMutex_);
  return writeFrame(fd(), body, size);
}

void FrameChannel::shutdown() {
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace korv::xpc

/*
 * Queues length-prefixed frames and tracks how much of each has left. pending() lists the unsent
 * bytes without changing any state, and wrote() then advances the queue by what the socket took.
 * The listed pieces point into the queued frames, so they must be used before wrote() or clear()
 * destroys those frames.
 */
#include "platform/ipc/Outbox.h"

#include <endian.h>

#include <cstring>

namespace korv::ipc {

bool Outbox::offer(ArchiveBytes&& body, Failed failed) {
  if (full()) return false;
  const uint32_t le = htole32(static_cast<uint32_t>(body.size()));
  Frame& frame = frames_.emplace_back(Frame{{}, std::move(body), 0, std::move(failed)});
  std::memcpy(frame.header, &le, sizeof(le));
  bytes_ += frame.size();
  return true;
}

size_t Outbox::pending(iovec* iov, size_t max) const {
  size_t count = 0;
  for (const Frame& frame : frames_) {
    // The header, then the body, each from where the last write stopped.
    if (frame.sent < sizeof(frame.header) && count < max) {
      iov[count++] = {const_cast<uint8_t*>(frame.header) + frame.sent,
                      sizeof(frame.header) - frame.sent};
    }
    // With the 4-byte header, sent = 10 means 6 body bytes have gone; sent = 2 means none have.
    const size_t bodySent =
        frame.sent > sizeof(frame.header) ? frame.sent - sizeof(frame.header) : 0;
    if (frame.body.size() > bodySent && count < max) {
      iov[count++] = {const_cast<uint8_t*>(frame.body.data()) + bodySent,
                      frame.body.size() - bodySent};
    }
    if (count == max) break;
  }
  return count;
}

void Outbox::wrote(size_t n, Clock::TimePoint now) {
  if (frames_.empty()) return;
  // This comes before the loop so that an attempt with n = 0 also starts the clock.
  if (!headStarted_) headStarted_ = now;
  // One write may span frames: with 20 bytes left in the head, n = 30 pops it and credits 10 to
  // the next.
  while (n > 0 && !frames_.empty()) {
    Frame& head = frames_.front();
    const size_t left = head.size() - head.sent;
    const size_t taken = n < left ? n : left;
    head.sent += taken;
    bytes_ -= taken;
    n -= taken;
    if (head.sent < head.size()) break;
    frames_.pop_front();
    // The next frame was offered to the socket in the same attempt.
    headStarted_ = frames_.empty() ? std::nullopt : std::optional(now);
  }
}

std::optional<Clock::TimePoint> Outbox::deadline() const {
  if (frames_.empty() || !headStarted_) return std::nullopt;
  return *headStarted_ + limits_.timeout;
}

bool Outbox::expired(Clock::TimePoint now) const {
  const auto due = deadline();
  return due && now >= *due;
}

std::vector<Outbox::Failed> Outbox::clear() {
  std::vector<Failed> failed;
  for (Frame& frame : frames_) {
    // Callbacks are returned, not run here; frames without one are skipped.
    if (frame.failed) failed.push_back(std::move(frame.failed));
  }
  frames_.clear();
  bytes_ = 0;
  headStarted_.reset();
  return failed;
}

}  // namespace korv::ipc

// A connection's outbox on its own: which frames it takes, when it is full
// (and the peer not read), what it hands to the socket next, and when the
// frame being written has run out of time. Each case is a run of steps on
// an outbox with small bounds (3 frames, 100 bytes, 5 s).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/Outbox.h"

using namespace korv::ipc;
using namespace std::chrono_literals;

namespace {

using TimePoint = korv::Clock::TimePoint;
const TimePoint t0{};

ArchiveBytes body(size_t size, char fill = 'x') {
  auto* bytes = static_cast<uint8_t*>(std::malloc(size + 1));
  std::memset(bytes, fill, size);
  return ArchiveBytes(bytes, size);
}

// One step and what must hold after it.
struct Step {
  enum Kind { Offer, Wrote } kind;
  size_t n;                  // Offer: the body's size; Wrote: bytes the socket took
  korv::Clock::Duration at;  // Wrote: when, after t0
  bool taken = true;         // Offer: whether the outbox took it
  // After the step:
  size_t frames;
  size_t bytes;
  bool full;
  std::optional<korv::Clock::Duration> deadline;  // after t0; nullopt: none
};

Step offer(size_t size, bool taken, size_t frames, size_t bytes, bool full,
           std::optional<korv::Clock::Duration> deadline = std::nullopt) {
  return {Step::Offer, size, {}, taken, frames, bytes, full, deadline};
}
Step wrote(size_t n, korv::Clock::Duration at, size_t frames, size_t bytes, bool full,
           std::optional<korv::Clock::Duration> deadline) {
  return {Step::Wrote, n, at, true, frames, bytes, full, deadline};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

}  // namespace

TEST(OutboxTest, Decisions) {
  // Frames carry a 4-byte header: a body of 10 is 14 bytes to write.
  const std::vector<Case> cases = {
      {"full at the frame bound; reading and taking resume when one is written",
       {offer(10, true, 1, 14, false), offer(10, true, 2, 28, false), offer(10, true, 3, 42, true),
        offer(10, false, 3, 42, true), wrote(14, 0s, 2, 28, false, 5s),
        offer(10, true, 3, 42, true, 5s)}},
      {"full at the byte budget",
       {offer(60, true, 1, 64, false), offer(40, true, 2, 108, true), offer(1, false, 2, 108, true),
        wrote(64, 1s, 1, 44, false, 6s)}},
      {"a frame larger than the budget is taken whole into an empty outbox",
       {offer(1000, true, 1, 1004, true), offer(1, false, 1, 1004, true),
        wrote(1004, 0s, 0, 0, false, std::nullopt), offer(1, true, 1, 5, false)}},
      {"time starts at the first attempt to write, not when the frame is queued",
       {offer(10, true, 1, 14, false), wrote(0, 3s, 1, 14, false, 8s)}},
      {"a peer that takes a byte at a time does not extend the frame's time",
       {offer(50, true, 1, 54, false), wrote(0, 0s, 1, 54, false, 5s),
        wrote(1, 2s, 1, 53, false, 5s), wrote(1, 4s, 1, 52, false, 5s),
        wrote(30, 4900ms, 1, 22, false, 5s)}},
      {"the next frame's time starts when the head is written whole",
       {offer(10, true, 1, 14, false), offer(10, true, 2, 28, false),
        wrote(0, 0s, 2, 28, false, 5s), wrote(20, 4s, 1, 8, false, 9s),
        wrote(8, 6s, 0, 0, false, std::nullopt)}},
      {"frames written whole in one attempt leave no time running",
       {offer(10, true, 1, 14, false), offer(10, true, 2, 28, false),
        wrote(28, 1s, 0, 0, false, std::nullopt)}},
      {"an attempt with nothing queued starts nothing",
       {wrote(0, 1s, 0, 0, false, std::nullopt), offer(10, true, 1, 14, false),
        wrote(2, 2s, 1, 12, false, 7s)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox box(Outbox::Limits{3, 100, 5s});
    int index = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      if (s.kind == Step::Offer) {
        EXPECT_EQ(box.offer(body(s.n)), s.taken);
      } else {
        box.wrote(s.n, t0 + s.at);
      }
      EXPECT_EQ(box.frames(), s.frames);
      EXPECT_EQ(box.bytes(), s.bytes);
      EXPECT_EQ(box.full(), s.full);
      EXPECT_EQ(box.empty(), s.frames == 0);
      if (s.deadline) {
        ASSERT_EQ(box.deadline(), t0 + *s.deadline);
        EXPECT_FALSE(box.expired(t0 + *s.deadline - 1ms));
        EXPECT_TRUE(box.expired(t0 + *s.deadline));
      } else {
        EXPECT_EQ(box.deadline(), std::nullopt);
        EXPECT_FALSE(box.expired(t0 + 1h));
      }
    }
  }
}

// What pending() hands to the socket: each frame's little-endian length and
// body, in order, from where the last write stopped (inside a header too).
TEST(OutboxTest, PendingBytesResumeWhereTheSocketStopped) {
  Outbox box;
  ASSERT_TRUE(box.offer(body(3, 'a')));
  ASSERT_TRUE(box.offer(body(2, 'b')));
  auto bytes = [&](size_t max) {
    iovec iov[8];
    std::string out;
    const size_t n = box.pending(iov, std::min<size_t>(max, 8));
    for (size_t i = 0; i < n; ++i)
      out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return out;
  };
  const std::string whole = std::string("\x03\0\0\0aaa", 7) + std::string("\x02\0\0\0bb", 6);
  EXPECT_EQ(bytes(8), whole);
  EXPECT_EQ(bytes(1), whole.substr(0, 4));  // only as many pieces as asked for
  for (size_t taken : {2u, 3u, 2u, 4u}) {   // inside the header, the body, the next header
    box.wrote(taken, t0);
    EXPECT_EQ(bytes(8), whole.substr(whole.size() - box.bytes())) << box.bytes();
  }
  box.wrote(2, t0);
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(bytes(8), "");
}

// Frames dropped before they were written whole are told, in order; those
// written are not.
TEST(OutboxTest, ClearTellsTheFramesNotWrittenWhole) {
  Outbox box;
  std::vector<std::string> told;
  for (const char* name : {"written", "half", "queued"}) {
    ASSERT_TRUE(box.offer(body(10), [&told, name](int) { told.push_back(name); }));
  }
  box.wrote(14 + 5, t0);
  ASSERT_TRUE(box.offer(body(10)));  // no one to tell
  auto failed = box.clear();
  for (auto& f : failed) f(0);
  EXPECT_EQ(told, (std::vector<std::string>{"half", "queued"}));
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(box.bytes(), 0u);
  EXPECT_EQ(box.deadline(), std::nullopt);
}

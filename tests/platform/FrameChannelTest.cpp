// A connection's frame channel over a real socket pair and the real read
// loop: frames arrive whole and in order, small ones decoded on the read
// loop and large ones on the queue, every delivery on the queue (a small
// one for an idle queue on the thread that read it); a refused
// or throwing frame is reported and reading goes on; the end of the
// stream, a broken limit and a shutdown reach the receiver.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileHandle.h"
#include "platform/ipc/DeliveryQueue.h"
#include "platform/ipc/FrameChannel.h"
#include "platform/ipc/ReadAccount.h"
#include "support/TestClocks.h"
#include "support/TestSupport.h"

using namespace korv::ipc;
using namespace std::chrono_literals;

namespace {

// Records what the channel hands over: each frame as it is decoded (and
// whether that was on the queue), each delivery as it runs. Frames whose
// text names an outcome ("refuse", "throw", "no memory", "delivery
// throws") get it.
class Recorder final : public FrameChannel::Receiver {
 public:
  explicit Recorder(std::shared_ptr<DeliveryQueue> queue) : queue_(std::move(queue)) {}

  korv::Result<FrameChannel::Delivery> frameReceived(FrameBuffer& frame) override {
    std::string text(reinterpret_cast<const char*>(frame.data()), frame.size());
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(text);
      decodedOnQueue_.push_back(queue_->isCurrent());
      decodedOn_.push_back(std::this_thread::get_id());
    }
    changed_.notify_all();
    if (text == "throw") throw std::runtime_error("boom");
    if (text == "no memory") {
      frame = FrameBuffer();  // released early: the refusal still names its size
      throw std::bad_alloc();
    }
    if (text == "refuse") return korv::Failure{"refused by the receiver"};
    return FrameChannel::Delivery{[this, text] {
      {
        std::lock_guard lock(mutex_);
        delivered_.push_back(text);
        deliveredOn_.push_back(std::this_thread::get_id());
        allOnQueue_ = allOnQueue_ && queue_->isCurrent();
      }
      changed_.notify_all();
      if (text == "delivery throws") throw std::runtime_error("boom");
      if (text == "block") {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return unblocked_; });
      }
    }};
  }
  void frameRefused(const std::string& why) override {
    {
      std::lock_guard lock(mutex_);
      refusals_.push_back(why);
    }
    changed_.notify_all();
  }
  void readEnded(const std::string& why, bool refused) override {
    {
      std::lock_guard lock(mutex_);
      ended_ = std::make_pair(why, refused);
    }
    changed_.notify_all();
  }

  // Waits (at most 10 s, a guard against a hang) until `done` holds.
  template <class Done>
  bool waitFor(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return done(); });
  }
  bool waitForFrames(size_t n) {
    return waitFor([&] { return frames_.size() >= n; });
  }
  bool waitForDeliveries(size_t n) {
    return waitFor([&] { return delivered_.size() >= n; });
  }
  bool waitForEnd() {
    return waitFor([&] { return ended_.has_value(); });
  }

  std::vector<std::string> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::string> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  std::vector<bool> decodedOnQueue() {
    std::lock_guard lock(mutex_);
    return decodedOnQueue_;
  }
  std::vector<std::string> refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  std::optional<std::pair<std::string, bool>> ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  bool allOnQueue() {
    std::lock_guard lock(mutex_);
    return allOnQueue_;
  }
  std::vector<std::thread::id> decodedOn() {
    std::lock_guard lock(mutex_);
    return decodedOn_;
  }
  std::vector<std::thread::id> deliveredOn() {
    std::lock_guard lock(mutex_);
    return deliveredOn_;
  }
  // Lets the deliveries of "block" frames return.
  void unblock() {
    {
      std::lock_guard lock(mutex_);
      unblocked_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::shared_ptr<DeliveryQueue> queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
  std::vector<bool> decodedOnQueue_;
  std::vector<std::string> delivered_;
  std::vector<std::string> refusals_;
  std::optional<std::pair<std::string, bool>> ended_;
  bool allOnQueue_ = true;
  std::vector<std::thread::id> decodedOn_;
  std::vector<std::thread::id> deliveredOn_;
  bool unblocked_ = false;
};

// `text` in a buffer of its own, as a message's archive is handed over.
ArchiveBytes bytesOf(const std::string& text) {
  auto* bytes = static_cast<uint8_t*>(std::malloc(text.size() + 1));
  std::memcpy(bytes, text.data(), text.size());
  return ArchiveBytes(bytes, text.size());
}

// Sends one frame as a test thread does: it may wait for room.
bool write(FrameChannel& channel, const std::string& text) {
  return channel.send(bytesOf(text), {}, FrameChannel::callerMayWait());
}

// Two channels on the ends of a socket pair; `reading` is read by a recorder.
class FrameChannelPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    writing_ = std::make_unique<FrameChannel>(korv::foundation::FileHandle(sv[0]));
    reading_ = std::make_unique<FrameChannel>(korv::foundation::FileHandle(sv[1]));
    auto started = reading_->start(recorder_, queue_);
    ASSERT_TRUE(started) << started.error();
  }
  void TearDown() override {
    // The read loop holds the recorder until it has seen the end.
    reading_->shutdown();
    EXPECT_TRUE(recorder_->waitForEnd());
    // The last delivery task may still be giving the reading turn back to
    // the read loop (on the socket) after the end was seen: the sockets
    // close only once the queue has run past it. (A connection's channel
    // lives as long as its receiver, which that task holds.)
    std::promise<void> drained;
    queue_->async([&drained] { drained.set_value(); });
    EXPECT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
  }

  std::shared_ptr<DeliveryQueue> queue_ = DeliveryQueue::make("test.frames");
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>(queue_);
  std::unique_ptr<FrameChannel> writing_;
  std::unique_ptr<FrameChannel> reading_;
};

TEST_F(FrameChannelPair, FramesArriveWholeAndInOrderDeliveredOnTheQueue) {
  // 1 MiB is more than the socket buffers hold: the writer waits while the
  // read loop takes the frame in pieces. Frames at and just over the loop's
  // decoding limit fall on either side of it.
  const std::string large(1u << 20, 'L');
  const std::string atLimit(kLoopDecodeLimit, 'A');
  const std::string overLimit(kLoopDecodeLimit + 1, 'O');
  const std::vector<std::string> sent = {"first",  large, std::string(1, '\0'), atLimit, overLimit,
                                         "second", "last"};
  for (const auto& s : sent) ASSERT_TRUE(write(*writing_, s));
  ASSERT_TRUE(recorder_->waitForDeliveries(sent.size()));
  EXPECT_EQ(recorder_->frames(), sent);
  EXPECT_EQ(recorder_->delivered(), sent);
  EXPECT_TRUE(recorder_->allOnQueue());
  std::vector<bool> onQueue;
  for (const auto& s : sent) onQueue.push_back(s.size() > kLoopDecodeLimit);
  EXPECT_EQ(recorder_->decodedOnQueue(), onQueue);
  EXPECT_TRUE(recorder_->refusals().empty());
  EXPECT_FALSE(recorder_->ended());
}

TEST_F(FrameChannelPair, SmallFrameForAnIdleQueueIsDeliveredOnTheThreadThatReadIt) {
  // Each frame is sent once the last one's delivery has run and the queue
  // is idle again, and no worker needs waking to deliver it. (A frame that
  // finds the last delivery's task still ending joins it on that thread.)
  size_t sent = 0;
  for (const std::string text : {"one", "two", "three"}) {
    ASSERT_TRUE(write(*writing_, text));
    ASSERT_TRUE(recorder_->waitForDeliveries(++sent));
    while (!queue_->idle()) std::this_thread::yield();
  }
  EXPECT_EQ(recorder_->deliveredOn(), recorder_->decodedOn());
  EXPECT_TRUE(recorder_->allOnQueue());
}

// Frames that arrive together, in one write: a frame's first read takes
// more than the frame, and what it took of the next ones is handed on in
// order. The first batch is read whole by the first frame's read: nothing
// more arrives on the socket to tell of the others. The second batch's
// first read (a header and a 4 KiB buffer) ends inside its third frame's
// header, and it ends with a frame too large for the loop. Then a frame
// whose header arrives in two writes, and the peer closes.
TEST_F(FrameChannelPair, FramesThatArriveTogetherAreEachDeliveredWholeAndInOrder) {
  auto sendFrames = [&](const std::vector<std::string>& frames) {
    std::string bytes;
    for (const auto& text : frames) {
      const auto length = static_cast<uint32_t>(text.size());
      bytes.append(reinterpret_cast<const char*>(&length), sizeof(length)).append(text);
    }
    return ::send(writing_->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  };
  const std::vector<std::string> together = {"a", "bb", std::string(1, '\0'), "third"};
  ASSERT_TRUE(sendFrames(together));
  ASSERT_TRUE(recorder_->waitForDeliveries(together.size()));

  const size_t firstRead = 4 + kInitialFrameBuffer;
  const std::string first(10, '1');
  const std::string second(firstRead - 2 - (4 + first.size()) - 4, '2');
  const std::vector<std::string> across = {first, second, "third", std::string(5000, 'L'), "x"};
  ASSERT_TRUE(sendFrames(across));
  ASSERT_TRUE(recorder_->waitForDeliveries(together.size() + across.size()));

  const uint32_t length = 4;
  const char* header = reinterpret_cast<const char*>(&length);
  ASSERT_EQ(::send(writing_->fd(), header, 2, MSG_NOSIGNAL), 2);
  // The loop takes the header's first half on its own before the rest
  // comes: the read loop at rest.
  ASSERT_TRUE(korv::dispatch::testing::waitUntilIdle(10s));
  const std::string rest = std::string(header + 2, 2) + "last";
  ASSERT_EQ(::send(writing_->fd(), rest.data(), rest.size(), MSG_NOSIGNAL), 6);
  writing_.reset();
  ASSERT_TRUE(recorder_->waitForEnd());

  std::vector<std::string> sent = together;
  sent.insert(sent.end(), across.begin(), across.end());
  sent.push_back("last");
  EXPECT_EQ(recorder_->frames(), sent);
  EXPECT_EQ(recorder_->delivered(), sent);
  EXPECT_EQ(recorder_->ended(), std::make_pair(std::string(), false));
}

TEST_F(FrameChannelPair, RefusedOrThrowingFramesAreReportedAndReadingGoesOn) {
  const std::vector<std::string> sent = {"refuse", "throw", "no memory", "delivery throws",
                                         "after"};
  for (const auto& s : sent) ASSERT_TRUE(write(*writing_, s));
  ASSERT_TRUE(recorder_->waitForDeliveries(2));
  EXPECT_EQ(recorder_->frames(), sent);
  // A delivery that throws is dropped, not refused.
  EXPECT_EQ(recorder_->delivered(), (std::vector<std::string>{"delivery throws", "after"}));
  EXPECT_EQ(recorder_->refusals(),
            (std::vector<std::string>{"refused by the receiver", "decoding failed: boom",
                                      "no memory to decode a frame of 9 bytes"}));
}

TEST_F(FrameChannelPair, PeerThatClosesBetweenFramesEndsReadingInOrder) {
  ASSERT_TRUE(write(*writing_, "only"));
  writing_.reset();  // closes its socket
  ASSERT_TRUE(recorder_->waitForEnd());
  EXPECT_EQ(recorder_->frames(), std::vector<std::string>{"only"});
  EXPECT_EQ(recorder_->ended(), std::make_pair(std::string(), false));
}

TEST_F(FrameChannelPair, LengthOverTheLimitEndsReadingAsRefused) {
  const uint32_t zero = 0;  // no frame is empty
  ASSERT_EQ(::send(writing_->fd(), &zero, sizeof(zero), MSG_NOSIGNAL), 4);
  ASSERT_TRUE(recorder_->waitForEnd());
  EXPECT_TRUE(recorder_->ended()->second);
  EXPECT_NE(recorder_->ended()->first.find("frame of 0 bytes refused"), std::string::npos);
}

TEST_F(FrameChannelPair, ShutdownEndsBothDirections) {
  reading_->shutdown();
  ASSERT_TRUE(recorder_->waitForEnd());
  EXPECT_EQ(recorder_->ended(), std::make_pair(std::string(), false));
  EXPECT_FALSE(write(*reading_, "too late"));
}

// A task run on the calling thread may let go of the last reference to its
// own queue (its connection ending): the queue lives until it has drained.
TEST(DeliveryQueueHere, TaskThatDropsTheLastReferenceToItsQueue) {
  auto queue = DeliveryQueue::make("test.here");
  auto* raw = queue.get();
  bool ran = false;
  bool current = false;
  raw->runHere([&ran, &current, raw, held = std::move(queue)]() mutable {
    current = raw->isCurrent();
    held.reset();  // the last reference but the one runHere holds
    ran = true;
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(current);
}

// Several channels on socket pairs, each read by its own recorder on its
// own queue; ended in order when the test is done, blocked deliveries
// released first.
struct Connections {
  struct Side {
    std::shared_ptr<DeliveryQueue> queue = DeliveryQueue::make("test.connections");
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(queue);
    std::unique_ptr<FrameChannel> writing;
    std::unique_ptr<FrameChannel> reading;
  };
  explicit Connections(size_t n, std::shared_ptr<ReadAccount> account = nullptr) : sides(n) {
    for (auto& side : sides) {
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      side.writing = std::make_unique<FrameChannel>(korv::foundation::FileHandle(sv[0]));
      side.reading = std::make_unique<FrameChannel>(korv::foundation::FileHandle(sv[1]));
      EXPECT_TRUE(side.reading->start(side.recorder, side.queue, kMaxArchiveSize, account));
    }
  }
  ~Connections() {
    for (auto& side : sides) {
      side.recorder->unblock();
      side.reading->shutdown();
      EXPECT_TRUE(side.recorder->waitForEnd());
      std::promise<void> drained;
      side.queue->async([&drained] { drained.set_value(); });
      EXPECT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
    }
  }
  Side& operator[](size_t i) { return sides[i]; }
  Side& front() { return sides.front(); }
  Side& back() { return sides.back(); }
  size_t size() const { return sides.size(); }

  std::vector<Side> sides;
};

// Deliveries that block, one per connection, more of them than there are
// read threads: the read threads that took some of them hand the reading
// on, the pool takes the rest, and another connection's frames are still
// read and delivered meanwhile.
TEST(FrameChannelThreads, DeliveriesThatBlockLeaveOtherConnectionsRead) {
  Connections sides(kReadThreads + 2);
  Connections::Side& free = sides.back();
  for (size_t i = 0; i + 1 < sides.size(); ++i) {
    ASSERT_TRUE(write(*sides[i].writing, "block"));
    ASSERT_TRUE(sides[i].recorder->waitForDeliveries(1));
  }
  for (const std::string text : {"one", "two"}) ASSERT_TRUE(write(*free.writing, text));
  ASSERT_TRUE(free.recorder->waitForDeliveries(2));
  EXPECT_EQ(free.recorder->delivered(), (std::vector<std::string>{"one", "two"}));
}

// A frame that stalls while deliveries hold every read thread but one
// still ends its connection on the clock: a thread kept by a delivery no
// longer looks at the deadlines, so the one left reading (which may have
// been waiting since before the frame began) is told to.
TEST(FrameChannelThreads, FrameThatStallsWhileDeliveriesHoldReadThreadsEndsOnTheClock) {
  korv::test::ManualClockScope time;
  // One stalling, and one delivery to block on each read thread but the last.
  Connections sides(kReadThreads);
  // Every read thread there will be exists and waits, with no deadline.
  Connections::Side& stalled = sides.front();
  for (size_t i = 1; i < sides.size(); ++i) {
    ASSERT_TRUE(write(*sides[i].writing, "warm"));
    ASSERT_TRUE(sides[i].recorder->waitForDeliveries(1));
  }
  // A header claiming 100 bytes and 10 of them, then deliveries that block.
  const uint32_t claimed = 100;
  const std::string part(10, 'p');
  ASSERT_EQ(::send(stalled.writing->fd(), &claimed, sizeof(claimed), MSG_NOSIGNAL), 4);
  ASSERT_EQ(::send(stalled.writing->fd(), part.data(), part.size(), MSG_NOSIGNAL), 10);
  for (size_t i = 1; i < sides.size(); ++i) {
    ASSERT_TRUE(write(*sides[i].writing, "block"));
    ASSERT_TRUE(sides[i].recorder->waitForDeliveries(2));
  }
  EXPECT_TRUE(
      korv::test::advanceUntil(time.clock, [&] { return stalled.recorder->ended().has_value(); }));
  ASSERT_TRUE(stalled.recorder->ended());
  EXPECT_TRUE(stalled.recorder->ended()->second);
  EXPECT_EQ(stalled.recorder->ended()->first, "frame stalled: 14 bytes arrived within 5 s");
}

// An account of bytes in flight shared by several sockets, with a small
// budget; it notes the most it ever held.
class SmallAccount final : public ReadAccount {
 public:
  explicit SmallAccount(size_t budget) : budget_(budget) {}
  size_t take(size_t want) override {
    std::lock_guard lock(mutex_);
    const size_t granted = used_ >= budget_ ? 0 : std::min(want, budget_ - used_);
    add(granted);
    return granted;
  }
  void takeAnyway(size_t bytes) override {
    std::lock_guard lock(mutex_);
    add(bytes);
  }
  void giveBack(size_t bytes) override {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  size_t used() {
    std::lock_guard lock(mutex_);
    return used_;
  }
  size_t most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  void add(size_t bytes) {
    used_ += bytes;
    most_ = std::max(most_, used_);
  }
  const size_t budget_;
  std::mutex mutex_;
  size_t used_ = 0;
  size_t most_ = 0;
};

// Four sockets sharing an account of 10,000 bytes each send the first
// 5,000 bytes of an 8,000-byte frame: two of them fill the account, and the
// other two wait. Once the rest arrives, one of the two partial frames is
// read to its end past the budget, so every frame arrives (the clock
// stands still: no deadline ends any of them); the account never holds
// more than its budget and one frame, and drains.
TEST(FrameChannelBudget, PartialFramesThatFillTheirAccountStillAllArrive) {
  korv::test::ManualClockScope time;
  constexpr size_t kBudget = 10000;
  constexpr size_t kFrame = 8000;
  constexpr size_t kFirst = 5000;
  auto account = std::make_shared<SmallAccount>(kBudget);
  {
    Connections sides(4, account);
    std::vector<std::string> streams;
    for (size_t i = 0; i < sides.size(); ++i) {
      const uint32_t length = kFrame;
      std::string stream(reinterpret_cast<const char*>(&length), sizeof length);
      stream.append(kFrame, static_cast<char>('a' + i));
      streams.push_back(stream);
      const int fd = sides[i].writing->fd();
      ASSERT_EQ(::send(fd, stream.data(), 4 + kFirst, MSG_NOSIGNAL), ssize_t{4 + kFirst});
    }
    korv::test::waitUntil([&] { return account->used() >= kBudget; });
    ASSERT_EQ(account->used(), kBudget);
    for (size_t i = 0; i < sides.size(); ++i) {
      const std::string& rest = streams[i];
      ASSERT_EQ(::send(sides[i].writing->fd(), rest.data() + 4 + kFirst, rest.size() - 4 - kFirst,
                       MSG_NOSIGNAL),
                static_cast<ssize_t>(rest.size() - 4 - kFirst));
    }
    for (size_t i = 0; i < sides.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(sides[i].recorder->waitForDeliveries(1));
      EXPECT_EQ(sides[i].recorder->delivered().at(0), streams[i].substr(4));
    }
  }
  EXPECT_LE(account->most(), kBudget + kFrame);
  EXPECT_EQ(account->used(), 0u);  // every socket ended: nothing left charged
}

}  // namespace

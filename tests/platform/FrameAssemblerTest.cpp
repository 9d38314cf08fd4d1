// The frame assembler without a socket: a byte stream cut into reads of
// given sizes goes in, the frames (or the refusal) come out.
#include "platform/ipc/FrameAssembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace korv::ipc {
namespace {

using Step = FrameAssembler::Step;
constexpr size_t kAll = std::numeric_limits<size_t>::max();

std::string header(uint32_t length) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[static_cast<size_t>(i)] = static_cast<char>(length >> (8 * i));
  return h;
}
std::string frame(const std::string& body) {
  return header(static_cast<uint32_t>(body.size())) + body;
}
std::string frame(size_t size, char c) {
  return frame(std::string(size, c));
}

struct Outcome {
  std::vector<std::string> frames;
  std::string refused;
  size_t reads = 0;         // reads of the stream (carried bytes are not one)
  size_t mostHeld = 0;      // the most bytes held in buffers at once
  size_t mostCapacity = 0;  // the largest frame buffer allocated
};

// Drives the assembler as the read loop does: carried bytes first, then a
// read of at most reads[i] bytes (the last size repeats) into the space
// the assembler gives, with at most `bodyLimit` body bytes a read.
Outcome drive(const std::string& stream, const std::vector<size_t>& reads, size_t maxFrame,
              size_t bodyLimit = kAll) {
  FrameAssembler a(maxFrame);
  Outcome out;
  size_t at = 0;
  for (;;) {
    Step step;
    if (a.carrying()) {
      step = a.takeCarried();
    } else {
      if (at == stream.size()) break;
      FrameAssembler::Space space;
      if (!a.prepare(space, a.wanted(bodyLimit))) return out;
      size_t chunk = std::min(reads[std::min(out.reads, reads.size() - 1)], stream.size() - at);
      ++out.reads;
      size_t n = 0;
      for (int i = 0; i < space.pieces && chunk > 0; ++i) {
        const size_t part = std::min(chunk, space.piece[i].iov_len);
        std::memcpy(space.piece[i].iov_base, stream.data() + at + n, part);
        n += part;
        chunk -= part;
      }
      at += n;
      step = a.received(n);
    }
    out.mostHeld = std::max(out.mostHeld, a.held());
    out.mostCapacity = std::max(out.mostCapacity, a.frame().capacity());
    if (step == Step::Refused) {
      out.refused = a.why();
      break;
    }
    if (step == Step::Frame) {
      out.frames.emplace_back(reinterpret_cast<const char*>(a.frame().data()), a.frame().size());
      a.next();
    }
  }
  return out;
}

TEST(FrameAssemblerTest, FramesComeOutWhateverTheReadsCutThemInto) {
  const std::string big(10000, 'b');
  const std::string first = std::string(kInitialFrameBuffer, 'f');
  struct Case {
    const char* name;
    std::string stream;
    std::vector<size_t> reads;
    std::vector<std::string> frames;
    size_t reads_taken;
  };
  const Case cases[] = {
      {"a small frame in one read", frame("hello"), {kAll}, {"hello"}, 1},
      {"a frame as long as the first buffer in one read", frame(first), {kAll}, {first}, 1},
      {"one byte longer: a second read", frame(first + "x"), {kAll}, {first + "x"}, 2},
      {"a header one byte a read", frame("abc"), {1}, {"abc"}, 7},
      {"a header cut after three bytes", frame("abcdef"), {3, kAll}, {"abcdef"}, 3},
      {"a large frame across reads", frame(big), {1500}, {big}, 8},
      {"several frames in one read",
       frame("a") + frame("bb") + frame("ccc"),
       {kAll},
       {"a", "bb", "ccc"},
       1},
      {"a frame and half the next's header",
       frame("abc") + frame("defg"),
       {9, kAll},
       {"abc", "defg"},
       3},
      {"a frame and the start of a large one", frame("abc") + frame(big), {kAll}, {"abc", big}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = drive(c.stream, c.reads, kMaxArchiveSize);
    EXPECT_EQ(out.frames, c.frames);
    EXPECT_EQ(out.refused, "");
    EXPECT_EQ(out.reads, c.reads_taken);
  }
}

TEST(FrameAssemblerTest, LengthsOutsideTheLimitsAreRefusedAtTheHeader) {
  struct Case {
    const char* name;
    std::string stream;
    size_t maxFrame;
    std::vector<std::string> frames;  // before the refusal
    std::string refused;
  };
  const Case cases[] = {
      {"zero length", header(0), 100, {}, "frame of 0 bytes refused (limit 100)"},
      {"one byte over", frame(101, 'x'), 100, {}, "frame of 101 bytes refused (limit 100)"},
      {"at the limit", frame(100, 'x'), 100, {std::string(100, 'x')}, ""},
      {"over, carried behind a good frame",
       frame("ok") + header(1u << 30),
       kMaxArchiveSize,
       {"ok"},
       "frame of 1073741824 bytes refused (limit 67108864)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = drive(c.stream, {kAll}, c.maxFrame);
    EXPECT_EQ(out.frames, c.frames);
    EXPECT_EQ(out.refused, c.refused);
  }
}

// A frame's buffer follows the bytes that arrived, never the length the
// header claims; what a read may put in the body is bounded by its caller.
TEST(FrameAssemblerTest, BuffersGrowWithWhatArrivesAndReadsKeepTheirBodyLimit) {
  // 5,000 bytes of a frame that claims 1 MiB.
  const std::string claim = header(1u << 20) + std::string(5000, 'x');
  Outcome out = drive(claim, {kAll}, kMaxArchiveSize);
  EXPECT_TRUE(out.frames.empty());
  EXPECT_EQ(out.mostHeld, 5000u);
  EXPECT_EQ(out.mostCapacity, 2 * kInitialFrameBuffer);

  // At most 100 body bytes a read: a 1,000-byte frame takes 10 reads, and
  // no more than that is ever held, carried bytes included.
  const std::string two = frame(1000, 'a') + frame(50, 'b');
  out = drive(two, {kAll}, kMaxArchiveSize, 100);
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.reads, 11u);
  EXPECT_LE(out.mostHeld, 1000u);
}

TEST(FrameAssemblerTest, ASmallBufferIsKeptForTheNextFrameALargeOneFreed) {
  for (size_t size : {size_t{10}, kInitialFrameBuffer, kInitialFrameBuffer + 1}) {
    SCOPED_TRACE(size);
    FrameAssembler a(kMaxArchiveSize);
    const std::string stream = frame(size, 'z');
    size_t at = 0;
    Step step = Step::More;
    while (step == Step::More) {
      FrameAssembler::Space space;
      ASSERT_TRUE(a.prepare(space, a.wanted(kAll)));
      size_t n = 0;
      for (int i = 0; i < space.pieces; ++i) {
        const size_t part = std::min(space.piece[i].iov_len, stream.size() - at - n);
        std::memcpy(space.piece[i].iov_base, stream.data() + at + n, part);
        n += part;
      }
      at += n;
      step = a.received(n);
    }
    ASSERT_EQ(step, Step::Frame);
    a.next();
    EXPECT_EQ(a.held(), 0u);
    EXPECT_EQ(a.frame().capacity(), size <= kInitialFrameBuffer ? kInitialFrameBuffer : 0u);
  }
}

}  // namespace
}  // namespace korv::ipc

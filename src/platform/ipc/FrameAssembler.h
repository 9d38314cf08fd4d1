// Frames out of a byte stream: a 4-byte little-endian length, then the
// body. The assembler knows no socket: its owner asks where the next read
// goes (prepare), reads into that space and says how much arrived
// (received); the assembler answers with a whole frame, a need for more
// bytes or a refusal. What it holds is bounded by what arrived:
//   - a frame's buffer grows with the bytes that arrive (doubling from
//     kInitialFrameBuffer), never to what the length prefix claims up front;
//   - a frame's first read takes the header and as much of the body as the
//     first buffer holds, so a small frame takes one read; bytes read past
//     the frame's end (the start of the next frames, less than
//     kInitialFrameBuffer) are carried and taken before the stream is read
//     again (takeCarried);
//   - a length of 0 or above the maximum is refused at the header;
//   - once a frame is done with (next), a buffer of at most
//     kInitialFrameBuffer is kept for the next frame, a larger one freed.
//
// Not thread-safe: one owner at a time (the read loop's reading turn).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/ipc/KeyedArchive.h"

namespace korv::ipc {

// First allocation for a frame's body: enough for the records' small
// messages (a handshake, an event) in one step; larger frames double from here.
inline constexpr size_t kInitialFrameBuffer = 4096;

// A growable byte buffer that does not zero what it allocates and grows
// with realloc (large blocks move by remapping pages rather than copying).
class FrameBuffer {
 public:
  FrameBuffer() = default;
  ~FrameBuffer() { std::free(data_); }
  FrameBuffer(FrameBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  FrameBuffer& operator=(FrameBuffer&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  const uint8_t* data() const { return data_; }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Grows the capacity to at least `n`; false when memory is short.
  bool reserve(size_t n);
  // Marks `n` more bytes (written at data() + size()) as filled.
  void grew(size_t n) { size_ += n; }
  // Keeps the first `n` bytes (at most size()).
  void shrinkTo(size_t n) { size_ = n; }
  // Empties the buffer and keeps its memory.
  void clear() { size_ = 0; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class FrameAssembler {
 public:
  static constexpr size_t kHeaderSize = 4;

  enum class Step {
    More,     // the frame is not whole yet
    Frame,    // frame() holds one whole frame, until next()
    Refused,  // a limit was broken or memory ran short: why() says which
  };

  // Where the next read puts its bytes: one or two pieces (the header and
  // the body's start on a frame's first read), `bodyBytes` of them in the
  // body.
  struct Space {
    iovec piece[2] = {};
    int pieces = 0;
    size_t bodyBytes = 0;
  };

  explicit FrameAssembler(size_t maxFrame = kMaxArchiveSize) : maxFrame_(maxFrame) {}

  // Body bytes the next read may take, at most `limit`: 0 while a started
  // header is incomplete (its bytes live here, not in a buffer).
  size_t wanted(size_t limit) const;
  // The space for the next read, with at most `bodyLimit` body bytes
  // (0 reads only header bytes); false when memory is short.
  bool prepare(Space& space, size_t bodyLimit);
  // `n` bytes of the last space arrived (n > 0).
  Step received(size_t n);

  // Bytes read past the last frame's end wait to be taken before the
  // stream is read again.
  bool carrying() const { return carry_.size() > 0; }
  // Takes carried bytes into the frame being assembled.
  Step takeCarried();

  // The whole frame after Step::Frame; its owner may move the buffer out.
  FrameBuffer& frame() { return body_; }
  // The frame is done with (its buffer given back or taken): the next
  // frame begins.
  void next();

  // Bytes held in buffers: the frame's body so far and the carried bytes.
  size_t held() const { return body_.size() + carry_.size() - carryAt_; }
  // Bytes of the current frame arrived so far, its header counted.
  size_t got() const { return headerGot_ < kHeaderSize ? headerGot_ : kHeaderSize + body_.size(); }
  const std::string& why() const { return why_; }

 private:
  // Parses the header once whole, keeps bytes past the frame's end.
  Step settle();
  Step refuse(std::string why);
  // A frame's start: the kept buffer holds kInitialFrameBuffer.
  bool begin();

  const size_t maxFrame_;
  uint8_t header_[kHeaderSize] = {};
  size_t headerGot_ = 0;
  size_t length_ = 0;  // of the frame being read once its header is parsed, else 0
  FrameBuffer body_;
  FrameBuffer carry_;
  size_t carryAt_ = 0;  // the first carried byte not yet taken
  std::string why_;
};

}  // namespace korv::ipc

#include "platform/ipc/FrameAssembler.h"

#include <endian.h>

#include <algorithm>
#include <cstring>

namespace korv::ipc {

bool FrameBuffer::reserve(size_t n) {
  if (n <= capacity_) return true;
  void* p = std::realloc(data_, n);
  if (!p) return false;
  data_ = static_cast<uint8_t*>(p);
  capacity_ = n;
  return true;
}

bool FrameAssembler::begin() {
  if (body_.reserve(kInitialFrameBuffer)) return true;
  why_ = "no memory for a frame";
  return false;
}

size_t FrameAssembler::wanted(size_t limit) const {
  if (headerGot_ == 0) return std::min(kInitialFrameBuffer, limit);
  if (headerGot_ < kHeaderSize) return 0;
  return std::min(length_ - body_.size(), limit);
}

bool FrameAssembler::prepare(Space& space, size_t bodyLimit) {
  space = Space{};
  if (headerGot_ == 0) {
    // The header and as much of the body as the buffer holds in one read:
    // a small frame takes a single call. Bytes past the frame's end are
    // carried to the next.
    if (!begin()) return false;
    space.bodyBytes = std::min(body_.capacity(), bodyLimit);
    space.piece[0] = {header_, kHeaderSize};
    space.piece[1] = {body_.data(), space.bodyBytes};
    space.pieces = space.bodyBytes > 0 ? 2 : 1;
    return true;
  }
  if (headerGot_ < kHeaderSize) {
    space.piece[0] = {header_ + headerGot_, kHeaderSize - headerGot_};
    space.pieces = 1;
    return true;
  }
  if (body_.size() == body_.capacity()) {
    const size_t target = std::min(length_, 2 * body_.capacity());
    if (!body_.reserve(target)) {
      why_ = "no memory for a frame of " + std::to_string(length_) + " bytes";
      return false;
    }
  }
  // The buffer may hold more than this frame: never read past its end.
  space.bodyBytes = std::min({body_.capacity(), length_, body_.size() + bodyLimit}) - body_.size();
  space.piece[0] = {body_.data() + body_.size(), space.bodyBytes};
  space.pieces = 1;
  return true;
}

FrameAssembler::Step FrameAssembler::received(size_t n) {
  if (headerGot_ < kHeaderSize) {
    const size_t toHeader = std::min(n, kHeaderSize - headerGot_);
    headerGot_ += toHeader;
    body_.grew(n - toHeader);  // a frame's first read only
  } else {
    body_.grew(n);
  }
  return settle();
}

FrameAssembler::Step FrameAssembler::takeCarried() {
  if (headerGot_ == 0 && !begin()) return Step::Refused;
  const auto take = [this](uint8_t* into, size_t want) {
    const size_t n = std::min(want, carry_.size() - carryAt_);
    std::memcpy(into, carry_.data() + carryAt_, n);
    carryAt_ += n;
    if (carryAt_ == carry_.size()) {
      carry_.clear();
      carryAt_ = 0;
    }
    return n;
  };
  if (headerGot_ < kHeaderSize) {
    headerGot_ += take(header_ + headerGot_, kHeaderSize - headerGot_);
    if (headerGot_ < kHeaderSize) return Step::More;
    const Step parsed = settle();
    if (parsed != Step::More || !carrying()) return parsed;
  }
  // Carried bytes are fewer than kInitialFrameBuffer, which a frame's
  // buffer always holds.
  body_.grew(take(body_.data() + body_.size(), std::min(length_, body_.capacity()) - body_.size()));
  return settle();
}

FrameAssembler::Step FrameAssembler::settle() {
  if (headerGot_ < kHeaderSize) return Step::More;
  if (length_ == 0) {
    uint32_t le;
    std::memcpy(&le, header_, sizeof(le));
    length_ = le32toh(le);
    if (length_ == 0 || length_ > maxFrame_) {
      return refuse("frame of " + std::to_string(length_) + " bytes refused (limit " +
                    std::to_string(maxFrame_) + ")");
    }
    if (body_.size() > length_) {
      // Only a frame's first read, from the stream, reads past the frame:
      // nothing is carried then.
      const size_t extra = body_.size() - length_;
      if (!carry_.reserve(kInitialFrameBuffer)) return refuse("no memory for a frame");
      std::memcpy(carry_.data(), body_.data() + length_, extra);
      carry_.grew(extra);
      carryAt_ = 0;
      body_.shrinkTo(length_);
    }
  }
  return body_.size() == length_ ? Step::Frame : Step::More;
}

FrameAssembler::Step FrameAssembler::refuse(std::string why) {
  why_ = std::move(why);
  return Step::Refused;
}

void FrameAssembler::next() {
  headerGot_ = 0;
  length_ = 0;
  // A small buffer left behind takes the next frame too; a large one goes.
  if (body_.capacity() > kInitialFrameBuffer)
    body_ = FrameBuffer();
  else
    body_.clear();
}

}  // namespace korv::ipc

// The envelope of every message on a connection: the "$top" entries of the
// keyed archive (KeyedArchive.h) that a frame carries.
//
//   "kind"         1 invocation, 2 reply, 3 refusal of an invocation
//   "selector"     UID -> the selector string
//   "replyNumber"  the number the reply will carry (0: no reply block)
//   "argumentCount", "arg0", "arg1", ...   UID -> each argument (0: nil)
//
// Bytes in, fields out, and back; nothing here knows a connection. What the
// fields mean (which interface, which outstanding reply) is Connection's.
// Decoding takes two steps because the classes allowed for the arguments
// depend on the selector and on who asks:
//
//   bytes --open()--> kind, selector, replyNumber, argumentCount
//                         --decodeArguments(interface, ofReply)--> arguments
//
// Each step refuses with the reason: an archive that does not open, a
// missing selector, a negative reply number or argument count, more than
// kMaxEnvelopeArguments arguments, an unknown kind; then arguments whose
// selector or number the interface does not have, or whose classes it does
// not allow.
//
// Thread safety: an EnvelopeDecoder belongs to the thread that opened it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/Invocation.h"
#include "platform/ipc/KeyedArchive.h"

namespace korv::ipc {

class KeyedUnarchiver;

enum class EnvelopeKind : int64_t { Invocation = 1, Reply = 2, Refusal = 3 };

// No selector of these protocols takes more than two arguments; a bound
// keeps a hostile "argumentCount" from driving the decoder.
inline constexpr int64_t kMaxEnvelopeArguments = 16;

// The archive of one message, in the buffer the archiver wrote it to; a
// failure when an argument cannot be archived.
Result<ArchiveBytes> encodeEnvelope(EnvelopeKind kind, const std::string& selector,
                                    uint64_t replyNumber, const Arguments& arguments);

class EnvelopeDecoder {
 public:
  // Opens the archive and reads the envelope's fields; a failure when they
  // are malformed or the kind is unknown.
  static Result<EnvelopeDecoder> open(const uint8_t* bytes, size_t size);

  EnvelopeDecoder(EnvelopeDecoder&&) noexcept;
  EnvelopeDecoder& operator=(EnvelopeDecoder&&) noexcept;
  ~EnvelopeDecoder();

  EnvelopeKind kind() const { return kind_; }
  const std::string& selector() const { return selector_; }
  uint64_t replyNumber() const { return replyNumber_; }
  size_t argumentCount() const { return argumentCount_; }

  // The arguments against the classes `interface` allows for the selector:
  // those of the method (an invocation) or of its reply block (`ofReply`).
  // A failure when the selector, their number or a class does not fit.
  Result<Arguments> decodeArguments(const Interface& interface, bool ofReply);

 private:
  explicit EnvelopeDecoder(std::unique_ptr<KeyedUnarchiver> archive);

  std::unique_ptr<KeyedUnarchiver> archive_;
  EnvelopeKind kind_ = EnvelopeKind::Invocation;
  std::string selector_;
  uint64_t replyNumber_ = 0;
  size_t argumentCount_ = 0;
};

}  // namespace korv::ipc

/*
 * Converts one message to a keyed archive and back. Encoding writes the kind, selector, reply
 * number and argument count, then the arguments under numbered keys. Decoding starts with open,
 * which checks those fields before it builds a decoder; decodeArguments then reads the arguments
 * from the archive the decoder kept, using the selector and count found by open.
 */
#include "platform/ipc/Envelope.h"

#include "platform/ipc/KeyedArchive.h"

namespace korv::ipc {

Result<ArchiveBytes> encodeEnvelope(EnvelopeKind kind, const std::string& selector,
                                    uint64_t replyNumber, const Arguments& arguments) {
  KeyedArchiver archiver;
  archiver.encodeInt64(static_cast<int64_t>(kind), "kind");
  archiver.encodeString(selector, "selector");
  archiver.encodeInt64(static_cast<int64_t>(replyNumber), "replyNumber");
  archiver.encodeInt64(static_cast<int64_t>(arguments.size()), "argumentCount");
  // Two arguments give "arg0" and "arg1"; decodeArguments rebuilds the same keys, so both must
  // change together.
  for (size_t i = 0; i < arguments.size(); ++i)
    archiver.encodeObject(arguments[i], "arg" + std::to_string(i));
  auto bytes = archiver.finishEncodingBytes();
  if (!bytes) return Failure{std::move(bytes).error()};
  return std::move(*bytes);
}

EnvelopeDecoder::EnvelopeDecoder(std::unique_ptr<KeyedUnarchiver> archive)
    : archive_(std::move(archive)) {}
EnvelopeDecoder::EnvelopeDecoder(EnvelopeDecoder&&) noexcept = default;
EnvelopeDecoder& EnvelopeDecoder::operator=(EnvelopeDecoder&&) noexcept = default;
EnvelopeDecoder::~EnvelopeDecoder() = default;

Result<EnvelopeDecoder> EnvelopeDecoder::open(const uint8_t* bytes, size_t size) {
  auto opened = KeyedUnarchiver::open(bytes, size);
  if (!opened) return Failure{std::move(opened).error()};
  auto archive = std::move(*opened);
  const int64_t kind = archive->decodeInt64ForKey("kind");
  auto selector = archive->decodeStringForKey("selector");
  const int64_t replyNumber = archive->decodeInt64ForKey("replyNumber");
  const int64_t count = archive->decodeInt64ForKey("argumentCount");
  // The numbers are checked while still signed: a count of -1 cast to size_t would become a huge
  // value.
  if (!selector || replyNumber < 0 || count < 0 || count > kMaxEnvelopeArguments) {
    return Failure{"malformed message envelope"};
  }
  // Checked before the cast below, so kind_ holds only a named EnvelopeKind.
  if (kind != static_cast<int64_t>(EnvelopeKind::Invocation) &&
      kind != static_cast<int64_t>(EnvelopeKind::Reply) &&
      kind != static_cast<int64_t>(EnvelopeKind::Refusal)) {
    return Failure{"unknown message kind " + std::to_string(kind)};
  }
  EnvelopeDecoder envelope(std::move(archive));
  envelope.kind_ = static_cast<EnvelopeKind>(kind);
  envelope.selector_ = std::move(*selector);
  envelope.replyNumber_ = static_cast<uint64_t>(replyNumber);
  envelope.argumentCount_ = static_cast<size_t>(count);
  return envelope;
}

Result<Arguments> EnvelopeDecoder::decodeArguments(const Interface& interface, bool ofReply) {
  const MethodDescription* method = interface.method(selector_);
  const size_t expected =
      method ? (ofReply ? method->replyClasses.size() : method->argumentClasses.size()) : 0;
  // An unknown selector leaves expected at 0, which a message without arguments would match, so
  // the method is tested as well.
  if (!method || argumentCount_ != expected) {
    return Failure{"arguments of " + selector_ + " do not match the interface"};
  }
  Arguments arguments;
  arguments.reserve(argumentCount_);
  for (size_t i = 0; i < argumentCount_; ++i) {
    // The count check above keeps i within the method's list for this direction.
    const ClassSet* classes = interface.classes(selector_, i, ofReply);
    arguments.push_back(archive_->decodeObjectOfClasses(*classes, "arg" + std::to_string(i)));
    // An argument may be nil, so the archive's failure state, not an empty result, decides; asking
    // after each one lets the message name the first that failed.
    if (archive_->failed()) {
      return Failure{"argument " + std::to_string(i) + " of " + selector_ + ": " +
                     archive_->failureReason()};
    }
  }
  return arguments;
}

}  // namespace korv::ipc

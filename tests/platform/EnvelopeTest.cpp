// The message envelope on its own: what is encoded opens to the same
// fields and arguments, the bytes are those a peer writes key by key, and
// each malformed envelope is refused with its reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/Envelope.h"
#include "platform/ipc/KeyedArchive.h"

using namespace korv::ipc;

namespace {

// The allowed set for nearly every position in the test interface, so that a class mismatch arises
// only where a case asks for one.
const ClassSet kValues{kNSNull, kNSNumber, kNSString, kNSData, kNSArray, kNSDictionary};

// Each entry gives a selector, the classes allowed for each argument, whether there is a reply,
// and the classes allowed for each reply argument. The strict method takes any of kValues in the
// call but only a string in its reply, which lets a test tell the two lists apart.
Interface testInterface() {
  return Interface(Protocol{"EnvelopeProtocol",
                            {{"echo:withReply:", {kValues}, true, {kValues}},
                             {"pair:and:", {kValues, kValues}, false, {}},
                             {"strict:withReply:", {kValues}, true, {ClassSet{kNSString}}},
                             {"nothing", {}, false, {}}}});
}

// The "$top" entries a peer may write, each left out when not given.
struct Fields {
  // The defaults open without error yet claim no arguments, while echo:withReply: takes one, so an
  // unchanged Fields also serves as the case with too few. RoundTripsEachKind fills this struct by
  // position, so the order of the members matters.
  std::optional<int64_t> kind = 1;
  std::optional<fnd::Value> selector = fnd::Value("echo:withReply:");
  std::optional<int64_t> replyNumber = 0;
  std::optional<int64_t> argumentCount = 0;
  Arguments arguments;
};

// Writes the keys in a fixed order, which the byte comparison in RoundTripsEachKind depends on.
// The count is written as given and not taken from the arguments, so a case can claim more or
// fewer than it stores.
std::vector<uint8_t> archive(const Fields& f) {
  KeyedArchiver a;
  if (f.kind) a.encodeInt64(*f.kind, "kind");
  if (f.selector) a.encodeObject(*f.selector, "selector");
  if (f.replyNumber) a.encodeInt64(*f.replyNumber, "replyNumber");
  if (f.argumentCount) a.encodeInt64(*f.argumentCount, "argumentCount");
  for (size_t i = 0; i < f.arguments.size(); ++i)
    a.encodeObject(f.arguments[i], "arg" + std::to_string(i));
  return *a.finishEncoding();
}

// The archive of the default fields changed by `change`.
template <class Change>
std::vector<uint8_t> archiveWith(Change change) {
  Fields f;
  change(f);
  return archive(f);
}

TEST(Envelope, RoundTripsEachKind) {
  const Interface interface = testInterface();
  const fnd::Value dictionary(fnd::Dictionary{{"n", fnd::Value(int64_t{42})}});
  struct Case {
    EnvelopeKind kind;
    std::string selector;
    uint64_t replyNumber;
    Arguments arguments;
    // Picks the list that decodeArguments checks against: the reply block's when true, the
    // method's own arguments when false.
    bool ofReply;
  } cases[] = {
      {EnvelopeKind::Invocation, "pair:and:", 0, {fnd::Value("text"), std::nullopt}, false},
      {EnvelopeKind::Invocation, "echo:withReply:", 7, {dictionary}, false},
      {EnvelopeKind::Invocation, "nothing", 0, {}, false},
      {EnvelopeKind::Reply, "echo:withReply:", 7, {fnd::Value(fnd::Data{{1, 2, 3}})}, true},
      {EnvelopeKind::Refusal, "echo:withReply:", UINT64_C(1) << 40, {}, false},
  };
  // Each case is checked twice, once as bytes against the hand-written archive and once by opening
  // it again, so an encoder and decoder that shared the same mistake would still fail. The
  // refusal's reply number, 1 shifted left by 40, would not survive being cut to 32 bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto bytes = encodeEnvelope(c.kind, c.selector, c.replyNumber, c.arguments);
    ASSERT_TRUE(bytes) << bytes.error();
    // The wire format: exactly what a peer writing the keys in order sends.
    EXPECT_EQ(std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->size()),
              archive({static_cast<int64_t>(c.kind), fnd::Value(c.selector),
                       static_cast<int64_t>(c.replyNumber),
                       static_cast<int64_t>(c.arguments.size()), c.arguments}));

    auto envelope = EnvelopeDecoder::open(bytes->data(), bytes->size());
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_EQ(envelope->kind(), c.kind);
    EXPECT_EQ(envelope->selector(), c.selector);
    EXPECT_EQ(envelope->replyNumber(), c.replyNumber);
    EXPECT_EQ(envelope->argumentCount(), c.arguments.size());
    if (c.kind == EnvelopeKind::Refusal) continue;  // a refusal carries no arguments to decode
    auto arguments = envelope->decodeArguments(interface, c.ofReply);
    ASSERT_TRUE(arguments) << arguments.error();
    // The comparison includes the absent second argument of pair:and:, which must come back as
    // nullopt and keep its position.
    EXPECT_EQ(*arguments, c.arguments);
  }
}

TEST(Envelope, ArgumentThatCannotBeArchivedIsRefused) {
  // No interface is passed to the encoder, so this refusal comes from archiving the URL itself and
  // not from a check of allowed classes.
  auto bytes =
      encodeEnvelope(EnvelopeKind::Invocation, "echo:withReply:", 1, {fnd::Value(fnd::URL{"/x"})});
  ASSERT_FALSE(bytes);
  EXPECT_FALSE(bytes.error().empty());
}

TEST(Envelope, MalformedFieldsAreRefused) {
  const std::string malformed = "malformed message envelope";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string why;  // empty: any reason but the envelope's own
  } cases[] = {
      {"not an archive",
       {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'},
       ""},
      {"no selector", archiveWith([](Fields& f) { f.selector = std::nullopt; }), malformed},
      {"selector not a string", archiveWith([](Fields& f) { f.selector = fnd::Value(int64_t{5}); }),
       malformed},
      {"negative reply number", archiveWith([](Fields& f) { f.replyNumber = -1; }), malformed},
      {"negative argument count", archiveWith([](Fields& f) { f.argumentCount = -1; }), malformed},
      {"too many arguments",
       archiveWith([](Fields& f) { f.argumentCount = kMaxEnvelopeArguments + 1; }), malformed},
      {"no kind", archiveWith([](Fields& f) { f.kind = std::nullopt; }), "unknown message kind 0"},
      {"unknown kind", archiveWith([](Fields& f) { f.kind = 9; }), "unknown message kind 9"},
  };
  // A missing selector makes the envelope malformed, whereas a missing kind reads as 0 and is
  // reported as an unknown kind, just as 9 is.
  for (const auto& c : cases) {
    auto envelope = EnvelopeDecoder::open(c.bytes.data(), c.bytes.size());
    ASSERT_FALSE(envelope) << c.name;
    const std::string& why = envelope.error();
    if (c.why.empty()) {
      EXPECT_FALSE(why.empty()) << c.name;
      // Bytes that are no archive at all must fail with a reason from reading the archive,
      // distinct from the one for bad fields.
      EXPECT_NE(why, malformed) << c.name;
    } else {
      EXPECT_EQ(why, c.why) << c.name;
    }
  }
  // The bound itself is accepted: the interface judges the count later.
  auto atBound = archiveWith([](Fields& f) { f.argumentCount = kMaxEnvelopeArguments; });
  // This archive claims the largest count but stores no arguments, and it still opens: opening
  // checks only the range of the count, not that the entries are there.
  auto envelope = EnvelopeDecoder::open(atBound.data(), atBound.size());
  EXPECT_TRUE(envelope) << envelope.error();
}

// Each envelope here opens, and only decodeArguments refuses it, because opening takes no
// interface and cannot know which selectors, counts or classes are allowed.
TEST(Envelope, ArgumentsThatDoNotFitTheInterfaceAreRefused) {
  const Interface interface = testInterface();
  const fnd::Value dictionary(fnd::Dictionary{{"k", fnd::Value("v")}});
  // Starts with a space because it is appended directly to the selector in the expected reasons.
  const std::string mismatch = " do not match the interface";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ofReply;
    std::vector<std::string> why;  // each contained in the reason
  } cases[] = {
      {"selector not in the interface",
       archiveWith([](Fields& f) { f.selector = fnd::Value("unknown:"); }),
       false,
       {"arguments of unknown:" + mismatch}},
      {"too few arguments", archive(Fields{}), false, {"arguments of echo:withReply:" + mismatch}},
      {"more than the reply block takes",
       archiveWith([](Fields& f) {
         // The count and the stored arguments agree at two, so the refusal can only come from the
         // reply block of echo:withReply:, which takes one.
         f.argumentCount = 2;
         f.arguments = {fnd::Value("a"), fnd::Value("b")};
       }),
       true,
       {"arguments of echo:withReply:" + mismatch}},
      {"class the reply does not allow",
       archiveWith([&](Fields& f) {
         // A dictionary would pass as this method's call argument, so the refusal shows that
         // ofReply selected the reply's classes. The expected text has two colons in a row because
         // the selector itself ends in one.
         f.selector = fnd::Value("strict:withReply:");
         f.argumentCount = 1;
         f.arguments = {dictionary};
       }),
       true,
       {"argument 0 of strict:withReply:: ", "class NSDictionary is not allowed here"}},
  };
  for (const auto& c : cases) {
    auto envelope = EnvelopeDecoder::open(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(envelope) << c.name << ": " << envelope.error();
    auto arguments = envelope->decodeArguments(interface, c.ofReply);
    ASSERT_FALSE(arguments) << c.name;
    const std::string& why = arguments.error();
    // Searches for parts and not the whole text, so other words may stand between the argument's
    // position and the class that was refused.
    for (const auto& part : c.why)
      EXPECT_NE(why.find(part), std::string::npos) << c.name << ": " << why;
  }
}

}  // namespace

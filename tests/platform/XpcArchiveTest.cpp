// Keyed archives: what the encoder writes decodes to the same values, the
// allowed-class sets hold, and hostile archives are refused without
// looping, recursing without bound or expanding shared sub-trees.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <thread>

#include "XpcTestArchives.h"
#include "platform/ipc/BinaryPlist.h"
#include "platform/ipc/KeyedArchive.h"
#include "support/ExpandingArchive.h"

using namespace korv::ipc;
using korv::test::aliasingPlist;
using korv::test::BplistBuilder;
using korv::test::classEntry;
using korv::test::keyedArchive;

namespace {

// The default allowed set of this suite. A test that needs more copies it and inserts a
// description into the copy, so a record such as Sample stays refused wherever kFoundation itself
// is passed.
const ClassSet kFoundation{kNSNull,  kNSNumber,     kNSString, kNSData,
                           kNSArray, kNSDictionary, kNSError};

// A record defined outside the platform layer, as the request is.
class Sample final : public SecureCoding {
 public:
  Sample(int32_t n, std::optional<fnd::Value> payload) : n_(n), payload_(std::move(payload)) {}
  std::string className() const override { return "Sample"; }
  std::string description() const override { return "Sample"; }
  // The two key strings must match those read in classDesc(). A key missing from the archive
  // decodes as 0 for an integer without any failure, so a mismatch would show up as a wrong field
  // and not as a refusal.
  void encodeWithCoder(KeyedEncoder& c) const override {
    c.encodeInt32(n_, "N");
    c.encodeObject(payload_, "Payload");
  }
  int32_t n_;
  // Two states have to survive the trip: a value, and no value at all, which is written as nil and
  // must read back as nullopt.
  std::optional<fnd::Value> payload_;

  // The lambda captures the pointer and not the bool, so the flag is read when the description is
  // asked, and the bool must outlive every set holding this description. With the default null
  // pointer the answer is true.
  static ClassDescription classDesc(bool* secure = nullptr) {
    return ClassDescription(
        "Sample",
        [](KeyedDecoder& d) -> std::shared_ptr<const SecureCoding> {
          // The order in which these two arguments are evaluated is unspecified, which does no
          // harm because each read names its key. The payload is read without a class set of its
          // own, yet it is still held to the caller's set: data inside an allowed Sample is
          // refused when the set lacks kNSData.
          return std::make_shared<Sample>(d.decodeInt32ForKey("N"),
                                          d.decodeObjectForKey("Payload"));
        },
        [secure] { return secure ? *secure : true; });
  }
};

// Either half can fail, and both hand their reason back through the same Result, so a caller
// printing error() sees whether encoding or decoding objected. The classes limit decoding only;
// the archiver is not given them.
korv::Result<fnd::Value> roundTrip(const fnd::Value& v, const ClassSet& classes) {
  auto bytes = KeyedArchiver::archivedDataWithRootObject(v);
  if (!bytes) return korv::Failure{bytes.error()};
  return KeyedUnarchiver::unarchivedObjectOfClasses(classes, bytes->data(), bytes->size());
}

// Counts a refusal at either stage: open() rejecting the bytes, or the decode of "root" setting
// failed(). The decoded value is ignored on purpose, because a value can be absent without a
// failure, as with a nil or a plain integer read as an object.
bool refused(const std::vector<uint8_t>& bytes, const ClassSet& classes = kFoundation) {
  auto u = KeyedUnarchiver::open(bytes.data(), bytes.size());
  if (!u) return true;
  (*u)->decodeObjectOfClasses(classes, "root");
  return (*u)->failed();
}

}  // namespace

TEST(XpcArchive, FoundationValuesRoundTrip) {
  fnd::Dictionary userInfo{{fnd::kNSLocalizedDescriptionKey, fnd::Value("broken")}};
  // The integers include both ends of the int64 range, and the empty string, empty data and empty
  // array stand next to filled ones, since a length of zero is easily mistaken for absence. The
  // array holds "a" twice, so equal elements must both come back.
  const fnd::Value cases[] = {
      fnd::Value("plain"),
      fnd::Value(""),
      fnd::Value("h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"),  // non-ASCII: UTF-16 in the plist
      fnd::Value(int64_t{0}),
      fnd::Value(int64_t{-1}),
      fnd::Value(std::numeric_limits<int64_t>::min()),
      fnd::Value(std::numeric_limits<int64_t>::max()),
      fnd::Value(2.5),
      fnd::Value(true),
      fnd::Value(fnd::Data{}),
      fnd::Value(fnd::Data{{0, 1, 2, 255}}),
      fnd::Value(fnd::Null{}),
      fnd::Value(fnd::Array{fnd::Value("a"), fnd::Value("a"), fnd::Value(fnd::Array{}),
                            fnd::Value(int64_t{7})}),
      fnd::Value(
          fnd::Dictionary{{"k", fnd::Value(fnd::Dictionary{{"inner", fnd::Value(fnd::Null{})}})},
                          {"list", fnd::Value(fnd::Array{fnd::Value(1.0)})}}),
      fnd::Value(fnd::Error("KRXPCErrorDomain", 11003, userInfo)),
  };
  for (const auto& v : cases) {
    auto back = roundTrip(v, kFoundation);
    ASSERT_TRUE(back.has_value()) << fnd::describe(v) << ": " << back.error();
    EXPECT_EQ(*back, v) << fnd::describe(v);
    // Checked besides equality, so that a value which compares equal but came back under another
    // class still fails.
    EXPECT_EQ(back->className(), v.className());
  }
}

TEST(XpcArchive, CustomClassRoundTripsUnderItsDescription) {
  ClassSet classes = kFoundation;
  classes.insert(Sample::classDesc());
  auto sample = std::make_shared<Sample>(-42, fnd::Value(fnd::Dictionary{{"x", fnd::Value("y")}}));
  auto back = roundTrip(fnd::Value(fnd::ObjectRef(sample)), classes);
  // Two checks in one: the round trip succeeded, and the root is an object and not a plain
  // Foundation value. The cast below would otherwise work on nothing.
  ASSERT_TRUE(back && back->object());
  auto decoded = dynamic_cast<const Sample*>(back->object());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->n_, -42);
  EXPECT_EQ(decoded->payload_, sample->payload_);

  // nil payload stays nil; a class without secure coding is refused both ways.
  back = roundTrip(fnd::Value(fnd::ObjectRef(std::make_shared<Sample>(1, std::nullopt))), classes);
  ASSERT_TRUE(back && back->object());
  EXPECT_FALSE(dynamic_cast<const Sample*>(back->object())->payload_.has_value());

  // Must stay in scope until refused() returns, as the description inserted below keeps its
  // address and reads it during decoding.
  bool secure = false;
  ClassSet insecure = kFoundation;
  insecure.insert(Sample::classDesc(&secure));
  // Encoding succeeds here, since the archiver never sees the description. The same bytes are then
  // refused by the set whose Sample entry answers false for secure coding.
  auto bytes = KeyedArchiver::archivedDataWithRootObject(fnd::Value(fnd::ObjectRef(sample)));
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(refused(*bytes, insecure));
}

// Every value here is one the encoder accepts, so a refusal can come only from the set given to
// the decoder. The nested cases show that allowing a container does not allow its contents: each
// element, dictionary value and record payload is checked as well.
TEST(XpcArchive, ClassesOutsideTheAllowedSetAreRefused) {
  ClassSet withSample = kFoundation;
  withSample.insert(Sample::classDesc());
  // The payload is data, so that one record serves three purposes: refused when Sample is missing
  // from the set, refused when Sample is present but kNSData is not, and accepted when both are
  // there.
  auto sample = fnd::Value(fnd::ObjectRef(std::make_shared<Sample>(1, fnd::Value(fnd::Data{{1}}))));
  struct Case {
    const char* name;
    fnd::Value value;
    ClassSet classes;
  } cases[] = {
      {"dictionary where only strings are allowed",
       fnd::Value(fnd::Dictionary{{"a", fnd::Value("b")}}),
       {kNSString}},
      {"data nested in an array",
       fnd::Value(fnd::Array{fnd::Value("s"), fnd::Value(fnd::Data{{1}})}),
       {kNSArray, kNSString}},
      {"number as dictionary value",
       fnd::Value(fnd::Dictionary{{"n", fnd::Value(int64_t{1})}}),
       {kNSDictionary, kNSString}},
      {"record not in the set", sample, kFoundation},
      {"data inside an allowed record", sample, {kNSString, Sample::classDesc()}},
      {"null", fnd::Value(fnd::Null{}), {kNSString}},
  };
  for (const auto& c : cases) {
    auto bytes = KeyedArchiver::archivedDataWithRootObject(c.value);
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_TRUE(refused(*bytes, c.classes)) << c.name;
  }
  // The counterpart to the cases above: the same record with a set that covers it and its payload.
  // Without it, a decoder that refused everything would pass this test.
  auto ok = KeyedArchiver::archivedDataWithRootObject(sample);
  EXPECT_FALSE(refused(*ok, withSample));
}

TEST(XpcArchive, EncoderRefusesWhatCannotTravel) {
  auto url = KeyedArchiver::archivedDataWithRootObject(fnd::Value(fnd::URL{"/tmp"}));
  ASSERT_FALSE(url);
  EXPECT_FALSE(url.error().empty());
  // A NUL in the first word, in a later one, and in a block of 32 bytes.
  for (size_t at : {size_t{1}, size_t{13}, size_t{40}}) {
    // With 70 bytes, every tested position has text after it, so a check that looked only at the
    // end of the string would miss the NUL. Position 1 lies in bytes 0 to 7, 13 in bytes 8 to 15,
    // and 40 in the second run of 32 bytes.
    std::string text(70, 'a');
    text[at] = '\0';
    auto nul = KeyedArchiver::archivedDataWithRootObject(fnd::Value(text));
    ASSERT_FALSE(nul) << at;
    EXPECT_NE(nul.error().find("NUL"), std::string::npos) << nul.error();
  }
  // This value has kMaxObjectDepth + 1 arrays around the leaf, too deep whether or not the leaf
  // counts as a level. The accepted value below has kMaxObjectDepth - 1 arrays, which makes
  // kMaxObjectDepth levels with the leaf, and must survive decoding too.
  fnd::Value deep("leaf");
  for (int i = 0; i < kMaxObjectDepth + 1; ++i) deep = fnd::Value(fnd::Array{deep});
  EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(deep));
  fnd::Value fits("leaf");
  for (int i = 0; i < kMaxObjectDepth - 1; ++i) fits = fnd::Value(fnd::Array{fits});
  EXPECT_TRUE(roundTrip(fits, kFoundation).has_value());
}

TEST(XpcArchive, TextMustBeUTF8BothWays) {
  // Four ways to be malformed: a lead byte followed by something that is no continuation, an
  // encoded surrogate, an overlong form of '/', and a byte that occurs nowhere in UTF-8.
  for (const char* bad : {"\xc3(", "\xed\xa0\x80", "\xc0\xaf", "abc\xff"}) {
    EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(fnd::Value(bad))) << bad;
    BplistBuilder b;
    // The encoder has just refused this text, so the archive for the decoding half is assembled by
    // hand. It is well formed apart from the string, which leaves the text as the reason for the
    // refusal.
    auto bytes = keyedArchive(b, {b.string(bad)}, {{"root", b.uid(1)}});
    EXPECT_TRUE(refused(bytes)) << bad;
  }
  EXPECT_TRUE(roundTrip(fnd::Value("\xf4\x8f\xbf\xbf ok"), kFoundation).has_value());
}

TEST(XpcArchive, MutableFoundationClassesDecodeAsTheirBase) {
  BplistBuilder b;
  // 1: NSMutableDictionary {key: 3}, 2: its class, 3: NSMutableString object, 4: its class,
  // 5: "key", 6: NSMutableData object, 7: its class
  auto dict = b.dict({{"$class", b.uid(2)},
                      {"NS.keys", b.array({b.uid(5), b.uid(8)})},
                      {"NS.objects", b.array({b.uid(3), b.uid(6)})}});
  // Here the text sits under NS.string in an object with a class, unlike the keys of the
  // dictionary, which are bare strings in $objects. The decoder must turn both forms into ordinary
  // text.
  auto str = b.dict({{"$class", b.uid(4)}, {"NS.string", b.string("mutable text")}});
  auto data = b.dict({{"$class", b.uid(7)}, {"NS.data", b.data(3)}});
  auto bytes = keyedArchive(
      b,
      {dict, classEntry(b, "NSMutableDictionary"), str, classEntry(b, "NSMutableString"),
       b.string("key"), data, classEntry(b, "NSMutableData"), b.string("bytes")},
      {{"root", b.uid(1)}});
  auto v = KeyedUnarchiver::unarchivedObjectOfClasses(kFoundation, bytes.data(), bytes.size());
  ASSERT_TRUE(v) << v.error();
  const auto* d = v->dictionary();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*fnd::findString(*d, "key"), "mutable text");
  // b.data(3) produces three bytes of 0xab. This value sits under the second key, so the check
  // also shows that keys and objects are paired by position: uid 5 with 3, and uid 8 with 6.
  EXPECT_EQ(fnd::find(*d, "bytes")->data()->bytes, (std::vector<uint8_t>{0xab, 0xab, 0xab}));
  // Mutable subclasses count as their base only: NSString alone does not admit a dictionary.
  EXPECT_TRUE(refused(bytes, {kNSString}));
}

// A uid is a position in $objects, and keyedArchive() puts "$null" at 0, so the first listed
// object is uid 1. Moving an entry in one of these lists means renumbering the uids that point at
// it, or the case fails for another reason than its name says.
TEST(XpcArchive, HostileKeyedArchivesAreRefused) {
  using Build = std::function<std::vector<uint8_t>()>;
  // Holds a function and not the bytes, so an archive is built only when the loop reaches its
  // case. refused() accepts a rejection by open() or by the decoder, so these cases do not fix
  // which of the two notices.
  struct Case {
    const char* name;
    Build build;
  } cases[] = {
      {"array containing itself",
       [] {
         BplistBuilder b;
         auto arr = b.dict({{"$class", b.uid(2)}, {"NS.objects", b.array({b.uid(1)})}});
         return keyedArchive(b, {arr, classEntry(b, "NSArray")}, {{"root", b.uid(1)}});
       }},
      {"two dictionaries referring to each other",
       [] {
         BplistBuilder b;
         // d1 is uid 1 and holds uid 2; d2 is uid 2 and holds uid 1. Neither contains itself
         // directly, so the loop is found only by remembering the whole path of objects being
         // decoded.
         auto d1 = b.dict({{"$class", b.uid(3)},
                           {"NS.keys", b.array({b.uid(4)})},
                           {"NS.objects", b.array({b.uid(2)})}});
         auto d2 = b.dict({{"$class", b.uid(3)},
                           {"NS.keys", b.array({b.uid(4)})},
                           {"NS.objects", b.array({b.uid(1)})}});
         return keyedArchive(b, {d1, d2, classEntry(b, "NSDictionary"), b.string("k")},
                             {{"root", b.uid(1)}});
       }},
      {"reference past $objects",
       [] {
         BplistBuilder b;
         // The archive has three objects, "$null", the array and its class, so the valid uids are
         // 0 to 2.
         auto arr = b.dict({{"$class", b.uid(2)}, {"NS.objects", b.array({b.uid(99)})}});
         return keyedArchive(b, {arr, classEntry(b, "NSArray")}, {{"root", b.uid(1)}});
       }},
      {"nesting deeper than the bound",
       [] {
         BplistBuilder b;
         // $objects: 1 = class, 2.. = arrays each holding the next one.
         const int levels = kMaxObjectDepth + 2;
         std::vector<BplistBuilder::Ref> objs{classEntry(b, "NSArray")};
         for (int i = 0; i < levels; ++i) {
           // Array i sits at uid i + 2, after "$null" and the class, so the next one is at i + 3:
           // for i = 0, uid 2 points to uid 3. The cast limits this to one byte; the highest uid
           // used is kMaxObjectDepth + 3, and if the bound grew past 252 the chain would wrap
           // around and no longer test depth.
           const uint8_t next = static_cast<uint8_t>(i + 3);
           std::vector<BplistBuilder::Ref> refs;
           // The last array stays empty, so the chain ends properly and its depth is the one thing
           // wrong with it.
           if (i + 1 < levels) refs.push_back(b.uid(next));
           objs.push_back(b.dict({{"$class", b.uid(1)}, {"NS.objects", b.array(refs)}}));
         }
         return keyedArchive(b, objs, {{"root", b.uid(2)}});
       }},
      {"one array referenced again and again (expansion)",
       [] {
         BplistBuilder b;
         // Each level holds its next level 14 times: 14^9 visits if followed.
         std::vector<BplistBuilder::Ref> objs{classEntry(b, "NSArray")};
         const int levels = 10;
         for (int i = 0; i < levels; ++i) {
           std::vector<BplistBuilder::Ref> refs;
           // Only ten arrays are stored, at uids 2 to 11, and no path among them is deeper than
           // ten or returns to itself. The cost comes from repetition, so a cycle check alone does
           // not stop it.
           if (i + 1 < levels) refs.assign(14, b.uid(static_cast<uint8_t>(i + 3)));
           objs.push_back(b.dict({{"$class", b.uid(1)}, {"NS.objects", b.array(refs)}}));
         }
         return keyedArchive(b, objs, {{"root", b.uid(2)}});
       }},
      {"$objects without $null first",
       [] {
         // Assembled without keyedArchive(), which would put "$null" in front. The root reference,
         // uid 0, then lands on a real string where readers expect the null marker.
         BplistBuilder b;
         auto root = b.dict({{"$archiver", b.string("NSKeyedArchiver")},
                             {"$version", b.integer(100000)},
                             {"$top", b.dict({{"root", b.uid(0)}})},
                             {"$objects", b.array({b.string("x")})}});
         return b.build(root);
       }},
      {"another archiver",
       [] {
         BplistBuilder b;
         return keyedArchive(b, {b.string("s")}, {{"root", b.uid(1)}}, "NSArchiver");
       }},
      {"another version",
       [] {
         BplistBuilder b;
         // All else in this archive is valid, as in the case before it, so the version number, one
         // below the 100000 used above, has to be what refuses it.
         return keyedArchive(b, {b.string("s")}, {{"root", b.uid(1)}}, "NSKeyedArchiver", 99999);
       }},
      {"class reference to a string",
       [] {
         BplistBuilder b;
         // uid 2 holds the string "NSNull", an allowed class name, but a $class reference must
         // lead to a class entry. Taking the bare name would let the object through.
         auto obj = b.dict({{"$class", b.uid(2)}});
         return keyedArchive(b, {obj, b.string("NSNull")}, {{"root", b.uid(1)}});
       }},
      {"class entry without a name",
       [] {
         BplistBuilder b;
         auto obj = b.dict({{"$class", b.uid(2)}});
         return keyedArchive(b, {obj, b.dict({{"$classes", b.array({})}})}, {{"root", b.uid(1)}});
       }},
      {"dictionary with unequal keys and objects",
       [] {
         BplistBuilder b;
         auto d = b.dict({{"$class", b.uid(2)},
                          {"NS.keys", b.array({b.uid(3), b.uid(3)})},
                          {"NS.objects", b.array({b.uid(3)})}});
         return keyedArchive(b, {d, classEntry(b, "NSDictionary"), b.string("k")},
                             {{"root", b.uid(1)}});
       }},
      {"array holding a plain integer instead of a reference",
       [] {
         BplistBuilder b;
         auto arr = b.dict({{"$class", b.uid(2)}, {"NS.objects", b.array({b.integer(1)})}});
         return keyedArchive(b, {arr, classEntry(b, "NSArray")}, {{"root", b.uid(1)}});
       }},
      {"object of a kind keyed archives do not use",
       [] {
         BplistBuilder b;
         return keyedArchive(b, {b.raw({0x33, 0, 0, 0, 0, 0, 0, 0, 0})}, {{"root", b.uid(1)}});
       }},
  };
  for (const auto& c : cases) {
    auto bytes = c.build();
    EXPECT_TRUE(refused(bytes)) << c.name;
  }
}

// These cases break the property list itself, below the level of keyed archives. Unlike the test
// above, this one compares the exact reason, so a changed case must still trip the rule it names
// before any other, and a reworded message in the checker has to be changed here as well.
TEST(XpcArchive, HostilePropertyListsFailTheStructureCheck) {
  struct Case {
    const char* name;
    const char* why;  // the rule that refuses it
    std::function<std::vector<uint8_t>()> build;
  } cases[] = {
      {"array containing itself", "reference cycle",
       [] {
         BplistBuilder b;
         // An array that lists itself needs its own reference before its contents exist, hence a
         // placeholder that is filled in afterwards.
         auto a = b.placeholder();
         b.fillArray(a, {a});
         return b.build(a);
       }},
      {"nesting 200 levels", "nesting too deep",
       [] {
         BplistBuilder b;
         auto inner = b.array({});
         for (int i = 0; i < 200; ++i) inner = b.array({inner});
         return b.build(inner);
       }},
      {"deep chain met again under a deeper path", "nesting too deep",
       [] {
         // Twelve levels, first reached from the top, then again from five
         // levels down: 18 in all, known only from the chain's own depth.
         BplistBuilder b;
         auto chain = b.array({});
         for (int i = 0; i < 12; ++i) chain = b.array({chain});
         auto wrapper = chain;
         for (int i = 0; i < 5; ++i) wrapper = b.array({wrapper});
         // The order matters: with the chain listed first, a walk in list order has already
         // finished it when the wrapper leads there again. A checker that simply skipped objects
         // it had seen would accept this list.
         return b.build(b.array({chain, wrapper}));
       }},
      {"shared sub-tree expanding exponentially", "expands to too many nodes",
       [] {
         BplistBuilder b;
         auto level = b.string("x");
         // Thirteen stored objects, one string and twelve arrays, stand for 14^12 strings when
         // followed, about 5.7 * 10^13. The check must count them without visiting each one.
         for (int i = 0; i < 12; ++i) level = b.array(std::vector<BplistBuilder::Ref>(14, level));
         return b.build(level);
       }},
      {"large data referenced many times", "expands to too many bytes",
       [] {
         BplistBuilder b;
         // 14 * 14 = 196 references to 64 KiB come to 12.25 MiB, from a file that stores the block
         // once. The nodes number only 211 (1 + 14 + 196), so it is the byte count that has to
         // catch this.
         auto blob = b.data(64 * 1024);
         auto a = b.array(std::vector<BplistBuilder::Ref>(14, blob));
         auto top = b.array(std::vector<BplistBuilder::Ref>(14, a));
         return b.build(top);
       }},
      {"reference out of range", "reference out of range",
       [] {
         BplistBuilder b;
         b.array({});
         // One element whose two-byte reference is 0x0040, or 64, while only two objects have been
         // added to the list.
         return b.build(b.raw({0xA1, 0x00, 0x40}));
       }},
      {"dictionary key that is not a string", "dictionary key is not a string",
       [] {
         BplistBuilder b;
         auto one = b.integer(1);
         return b.build(
             b.raw({0xD1, 0x00, static_cast<uint8_t>(one), 0x00, static_cast<uint8_t>(one)}));
       }},
      {"string running past the objects", "bad data or string",
       [] {
         BplistBuilder b;
         // The length is an eight-byte integer, 0x7fffffff, and no text follows it. The reader has
         // to compare it with the bytes that remain before it uses it.
         return b.build(b.raw({0x5F, 0x13, 0, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff}));
       }},
      {"offset table naming one object a million times", "more objects than object bytes",
       [] { return aliasingPlist(1u << 20); }},
      {"offset table naming one object twice among others", "two objects at one offset",
       [] {
         BplistBuilder b;
         auto s = b.string("abc");
         // The string is added first and becomes object 0, the array object 1. The patch below
         // relies on that order and on there being exactly two entries in the offset table.
         auto bytes = b.build(b.array({s, s}));
         // Point the string's entry (object 0) at the array's offset too:
         // the 4-byte offsets sit just before the 32-byte trailer.
         const size_t table = bytes.size() - 32 - 2 * 4;
         std::copy_n(bytes.begin() + table + 4, 4, bytes.begin() + table);
         return bytes;
       }},
      {"more objects than the cap", "too many objects",
       [] {
         BplistBuilder b;
         std::vector<BplistBuilder::Ref> items;
         // The loop adds one object more than the cap and the root one more again. Each is a
         // single byte at its own offset, so the list does not trip the earlier rules about
         // objects outnumbering bytes or sharing an offset.
         for (uint64_t i = 0; i <= kMaxPlistObjects; ++i) items.push_back(b.raw({0x08}));
         return b.build(b.raw({0x08}));
       }},
  };
  for (const auto& c : cases) {
    auto bytes = c.build();
    auto checked = checkBinaryPlist(bytes.data(), bytes.size());
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), c.why) << c.name;
    // open() must refuse whatever the structure check refuses, so no decoder is ever created over
    // such a list.
    EXPECT_FALSE(KeyedUnarchiver::open(bytes.data(), bytes.size())) << c.name;
  }
  // A small valid list from the same builder, to show that the refusals above come from the damage
  // and not from how the builder writes lists.
  BplistBuilder ok;
  auto bytes = ok.build(ok.array({ok.string("a"), ok.integer(3)}));
  EXPECT_TRUE(checkBinaryPlist(bytes.data(), bytes.size()));
}

TEST(XpcArchive, TruncatedAndCorruptedArchivesNeverCrash) {
  ClassSet classes = kFoundation;
  classes.insert(Sample::classDesc());
  fnd::Value v(fnd::Dictionary{
      {"list",
       fnd::Value(fnd::Array{fnd::Value("a"), fnd::Value(int64_t{5}), fnd::Value(fnd::Null{})})},
      {"rec", fnd::Value(fnd::ObjectRef(std::make_shared<Sample>(3, fnd::Value("p"))))},
      {"err", fnd::Value(fnd::Error::withDescription("D", 1, "e"))}});
  auto bytes = KeyedArchiver::archivedDataWithRootObject(v);
  ASSERT_TRUE(bytes);
  // Every proper prefix must fail, down to the empty one. A binary property list ends with the
  // trailer that locates everything else, so cutting even one byte shifts what is read as the
  // trailer.
  for (size_t n = 0; n < bytes->size(); ++n) {
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClasses(classes, bytes->data(), n)) << n;
  }
  // Single-byte corruptions: each either decodes to something or is refused.
  std::mt19937 rng(20240601);
  for (int i = 0; i < 3000; ++i) {
    // A fresh copy each time keeps the damage to one byte; otherwise the changes would pile up.
    // The random byte can equal the one it replaces, so some rounds decode the intact archive, one
    // more reason not to assert on the outcome.
    auto copy = *bytes;
    copy[rng() % copy.size()] = static_cast<uint8_t>(rng());
    (void)KeyedUnarchiver::unarchivedObjectOfClasses(classes, copy.data(), copy.size());
  }
}

TEST(XpcArchive, NumbersAndStringsUnderTopLevelKeys) {
  KeyedArchiver a;
  a.encodeInt32(-7, "i32");
  a.encodeInt64(int64_t{1} << 40, "i64");
  a.encodeBool(true, "b");
  a.encodeDouble(0.25, "d");
  a.encodeObject(fnd::Value("s"), "str");
  // A nil is written and not skipped: below, the key is reported as present although decoding it
  // gives no value.
  a.encodeObject(std::nullopt, "nil");
  auto bytes = a.finishEncoding();
  ASSERT_TRUE(bytes);
  auto opened = KeyedUnarchiver::open(bytes->data(), bytes->size());
  ASSERT_TRUE(opened);
  auto& u = *opened;
  EXPECT_EQ(u->decodeInt32ForKey("i32"), -7);
  EXPECT_EQ(u->decodeInt64ForKey("i64"), int64_t{1} << 40);
  EXPECT_EQ(u->decodeInt32ForKey("i64"), 0);  // out of range reads as 0
  EXPECT_TRUE(u->decodeBoolForKey("b"));
  EXPECT_DOUBLE_EQ(u->decodeDoubleForKey("d"), 0.25);
  EXPECT_EQ(u->decodeInt32ForKey("missing"), 0);
  EXPECT_EQ(u->decodeInt32ForKey("str"), 0);  // a reference is no integer
  EXPECT_EQ(u->decodeStringForKey("str"), "s");
  EXPECT_TRUE(u->containsValueForKey("nil"));
  EXPECT_FALSE(u->decodeObjectOfClasses(kFoundation, "nil").has_value());
  EXPECT_FALSE(u->decodeObjectOfClasses(kFoundation, "i32").has_value());  // wrong kind: absent
  // None of the mismatched reads so far, a number out of range, a missing key or a wrong kind,
  // counts as a failure of the archive. They give 0 or no value and leave the decoder usable.
  EXPECT_FALSE(u->failed());
  // A class outside the allowed set does mark the decoder as failed, unlike the mismatches above.
  // It comes last so that the check for no failure can cover all the other reads.
  EXPECT_FALSE(u->decodeObjectOfClasses({kNSNumber}, "str").has_value());
  EXPECT_TRUE(u->failed());
}

// Hundreds of keys (ASCII and not), each written twice, some naming objects
// that enclose objects of their own: every key reads back once, with the
// value written last.
TEST(XpcArchive, ManyKeysWrittenTwiceKeepTheirLastValues) {
  ClassSet classes = kFoundation;
  classes.insert(Sample::classDesc());
  // Multiples of three get the accented prefix and the rest the plain one: 3 gives "clé3" and 4
  // gives "key4". The number at the end keeps all 300 keys distinct.
  auto keyOf = [](int i) { return (i % 3 ? "key" : "cl\xc3\xa9") + std::to_string(i); };
  KeyedArchiver a;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      // The first round writes 0 to 299 and the second 1000 to 1299. The ranges do not overlap, so
      // a value left from the first round cannot pass for one from the second.
      const int n = round * 1000 + i;
      if (i % 10 == 0) {
        // The payload repeats the key and is the same in both rounds. It reveals a record filed
        // under the wrong key, while n reveals one from the wrong round.
        auto sample = std::make_shared<Sample>(n, fnd::Value(fnd::Array{fnd::Value(keyOf(i))}));
        a.encodeObject(fnd::Value(fnd::ObjectRef(sample)), keyOf(i));
      } else {
        a.encodeInt64(n, keyOf(i));
      }
    }
  }
  auto bytes = a.finishEncoding();
  ASSERT_TRUE(bytes) << bytes.error();
  auto plist = BinaryPlist::read(bytes->data(), bytes->size());
  ASSERT_TRUE(plist);
  // 600 writes must leave 300 entries, so a second write replaces the first instead of adding a
  // duplicate key. Reading the values back would not show this, since a lookup could happen to
  // find the later one.
  EXPECT_EQ(plist->dictSize(plist->dictItem(plist->top(), "$top")), 300u);
  auto opened = KeyedUnarchiver::open(bytes->data(), bytes->size());
  ASSERT_TRUE(opened);
  auto& u = *opened;
  for (int i = 0; i < 300; ++i) {
    if (i % 10 == 0) {
      auto v = u->decodeObjectOfClasses(classes, keyOf(i));
      const auto* sample = v && v->object() ? dynamic_cast<const Sample*>(v->object()) : nullptr;
      ASSERT_NE(sample, nullptr) << keyOf(i);
      EXPECT_EQ(sample->n_, 1000 + i);
      EXPECT_EQ(sample->payload_, fnd::Value(fnd::Array{fnd::Value(keyOf(i))}));
    } else {
      EXPECT_EQ(u->decodeInt64ForKey(keyOf(i)), 1000 + i) << keyOf(i);
    }
  }
  EXPECT_FALSE(u->failed()) << u->failureReason();
}

// Coders keep their state per thread for the next one: whatever an archiver
// or unarchiver left behind (a refusal, an unfinished archive, a large or a
// rejected list) must not show in the next archive on that thread, which is
// written byte for byte as on a thread that never archived.
TEST(XpcArchive, ACoderStartsCleanWhateverTheLastOneOnItsThreadLeft) {
  auto sample = [] {
    KeyedArchiver a;
    a.encodeInt32(7, "n");
    a.encodeObject(fnd::Value(fnd::Dictionary{{"k", fnd::Value("v")}}), "d");
    return a.finishEncoding();
  };
  std::vector<uint8_t> fresh;
  // A new thread has no coder state yet, which makes its output the reference. The join comes
  // before any use of the vector, so the two threads never touch it at once.
  std::thread([&] { fresh = *sample(); }).join();

  {
    // Within this block the name hides the function refused(), which is called again further down.
    // The archiver goes out of scope without finishEncoding(), so its state is left by the
    // destructor alone.
    KeyedArchiver refused;
    refused.encodeInt32(1, "$reserved");
  }
  {
    KeyedArchiver unfinished;
    unfinished.encodeObject(fnd::Value(fnd::Array(5000, fnd::Value("x"))), "many");
  }
  // All the leftovers up to the garbage below have to be produced on the test's own thread, ahead
  // of the second sample(). Moved to another thread, they would leave nothing for it to trip over.
  const auto large = KeyedArchiver::archivedDataWithRootObject(
      fnd::Value(fnd::Array(5000, fnd::Value(int64_t{1}))));
  ASSERT_TRUE(large);
  EXPECT_TRUE(
      KeyedUnarchiver::unarchivedObjectOfClasses(kFoundation, large->data(), large->size()));
  EXPECT_TRUE(refused(*KeyedArchiver::archivedDataWithRootObject(fnd::Value("s")), {kNSNumber}));
  const std::vector<uint8_t> garbage(100, 0xAB);
  EXPECT_FALSE(KeyedUnarchiver::open(garbage.data(), garbage.size()));

  auto bytes = sample();
  ASSERT_TRUE(bytes) << bytes.error();
  // Comparing bytes is stricter than comparing decoded values: a stray object left from an earlier
  // archive would change the bytes even if nothing referred to it. The reads that follow check the
  // unarchiver's reused state in the same way.
  EXPECT_EQ(*bytes, fresh);
  auto opened = KeyedUnarchiver::open(bytes->data(), bytes->size());
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->decodeInt32ForKey("n"), 7);
  EXPECT_EQ((*opened)->decodeObjectOfClasses(kFoundation, "d"),
            fnd::Value(fnd::Dictionary{{"k", fnd::Value("v")}}));
  EXPECT_FALSE((*opened)->failed()) << (*opened)->failureReason();
}

// What the encoder writes, the decoder accepts: an archive that repeats a
// value many times must not be written smaller than it decodes, or the
// receiving side's expansion budgets refuse a message the sender built.
TEST(XpcArchive, RepeatedValuesDecodeWithinTheBudgets) {
  const std::string longText(1024, 'x');
  // One accented letter makes the whole text non-ASCII, so the list stores it as UTF-16: 601
  // units, or 1202 bytes, against 602 bytes in UTF-8.
  const std::string wideText = "\xc3\xa9" + std::string(600, 'y');
  auto repeated = [](const std::string& s, size_t n) { return fnd::Array(n, fnd::Value(s)); };
  fnd::Dictionary manyKeys;
  // The keys all differ and only the value repeats, which tests sharing through dictionary values.
  // The 3000 texts come to 3,072,000 bytes once decoded.
  for (int i = 0; i < 3000; ++i) manyKeys.emplace("key" + std::to_string(i), fnd::Value(longText));
  struct Case {
    const char* name;
    fnd::Value value;
  } cases[] = {
      {"array repeating a long string", fnd::Value(repeated(longText, 3000))},
      {"array repeating a long non-ASCII string", fnd::Value(repeated(wideText, 3000))},
      {"dictionary repeating a long string", fnd::Value(manyKeys)},
      {"array repeating a short string", fnd::Value(repeated("a", 3000))},
  };
  for (const auto& c : cases) {
    auto back = roundTrip(c.value, kFoundation);
    EXPECT_TRUE(back.has_value()) << c.name << ": " << back.error();
    if (back) {
      EXPECT_EQ(*back, c.value) << c.name;
    }
  }
}

// What an archive may make the decoder build is a multiple of its own size,
// each expansion of a shared object counted: for each shape, the largest
// number of references whose expansion fits decodeBudget(size) decodes and
// one more is refused. Objects nothing refers to (the fillers) enlarge the
// archive, and with it the budget, by what they cost the sender and no more.
TEST(XpcArchive, ExpansionOfSharedObjectsStaysWithinAMultipleOfTheArchive) {
  using korv::test::ExpandingShape;
  struct Case {
    const char* name;
    size_t entries;
    size_t valueBytes;
    size_t fillers;
  } cases[] = {
      {"a dictionary of 1,000 entries", 1000, 1, 0},
      {"the same padded with 150,000 objects nothing refers to", 1000, 1, 150000},
      {"a dictionary of 4 entries", 4, 1, 0},
      {"a dictionary of one 8 KiB text", 1, 8192, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding "root": the array, then per reference the dictionary, its
    // keys ("k<i>") and its values.
    uint64_t perReference = kDecodedValueBytes;
    for (size_t i = 0; i < c.entries; ++i) {
      // One charge each for key and value, plus the bytes of both texts. Four entries with
      // one-byte values make 9 * kDecodedValueBytes + 12: nine values counting the dictionary,
      // four keys of two bytes and four bytes of text.
      perReference += 2 * kDecodedValueBytes + ("k" + std::to_string(i)).size() + c.valueBytes;
    }
    // Restates the decoder's own accounting, with the leading charge for the outer array. If the
    // decoder charges differently, this formula has to change with it, or the boundary found below
    // will be off.
    auto fits = [&](size_t references, const std::vector<uint8_t>& bytes) {
      return kDecodedValueBytes + references * perReference <= decodeBudget(bytes.size());
    };
    size_t references = 0;
    std::vector<uint8_t> last =
        korv::test::expandingArchive({0, c.entries, c.valueBytes, c.fillers});
    // The loop assumes that the last archive fits, so the one without references has to fit before
    // it starts.
    ASSERT_TRUE(fits(0, last));
    for (;;) {
      auto next =
          korv::test::expandingArchive({references + 1, c.entries, c.valueBytes, c.fillers});
      ASSERT_FALSE(next.empty());
      // The budget is taken from the size of each new archive, because one more reference also
      // makes the file larger. The search ends because a reference costs more to expand than its
      // few bytes add to the budget.
      if (!fits(references + 1, next)) {
        EXPECT_FALSE(refused(last)) << references << " references, " << last.size() << " bytes";
        auto u = KeyedUnarchiver::open(next.data(), next.size());
        // The list must pass the structure check, so that the refusal comes from the decoding
        // budget, the limit under test.
        ASSERT_TRUE(u) << u.error();
        (*u)->decodeObjectOfClasses(kFoundation, "root");
        EXPECT_NE((*u)->failureReason().find("archive expands to too many"), std::string::npos)
            << references + 1 << " references, " << next.size()
            << " bytes: " << (*u)->failureReason();
        break;
      }
      ++references;
      last = std::move(next);
    }
  }
}

// A list of more objects than a reader accepts is refused by the sender,
// with the reason, instead of being sent and dropped on the other side.
TEST(XpcArchive, EncoderRefusesMoreObjectsThanAReaderAccepts) {
  // The elements alone equal the limit, so the array that holds them and the archive's own entries
  // take the count past it.
  const fnd::Value tooMany(fnd::Array(kMaxPlistObjects, fnd::Value(int64_t{1})));
  auto bytes = KeyedArchiver::archivedDataWithRootObject(tooMany);
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().find("objects exceeds the limit"), std::string::npos) << bytes.error();
}

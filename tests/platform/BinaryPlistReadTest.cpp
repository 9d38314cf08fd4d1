// The in-place reader of checked binary property lists against libplist,
// the oracle: archives our archiver writes, and hand-built lists with the
// rarer encodings (16-byte integers, 4-byte reals, 3-byte UIDs, UTF-16
// text, a dictionary naming one key twice) read the same, node for node.
// What differs by design is pinned: text holding a NUL or a lone UTF-16
// surrogate is unreadable here.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/XpcTestArchives.h"
#include "platform/ipc/BinaryPlist.h"
#include "platform/ipc/KeyedArchive.h"
#include "support/LibplistOracle.h"

using korv::ipc::BinaryPlist;
using korv::ipc::KeyedArchiver;
using korv::ipc::PlistType;

namespace {

void expectSameAsLibplist(const std::vector<uint8_t>& bytes, const std::string& what) {
  const auto v = korv::test::compareWithLibplist(bytes.data(), bytes.size());
  EXPECT_TRUE(v.accepted) << what;
  EXPECT_FALSE(v.tolerated) << what;
  EXPECT_EQ(v.difference, "") << what;
}

TEST(BinaryPlistRead, ArchivesOfEveryKindOfValueReadAsLibplistReadsThem) {
  const struct {
    const char* name;
    fnd::Value value;
  } cases[] = {
      {"ascii", fnd::Value("plain text")},
      {"empty", fnd::Value("")},
      {"utf16", fnd::Value("caf\xC3\xA9 \xE2\x82\xAC")},
      {"surrogate pair", fnd::Value("\xF0\x9F\x98\x80 smile")},
      {"long", fnd::Value(std::string(70000, 'x'))},
      {"small", fnd::Value(int64_t{255})},
      {"two bytes", fnd::Value(int64_t{256})},
      {"four bytes", fnd::Value(int64_t{65536})},
      {"eight bytes", fnd::Value(int64_t{1} << 32)},
      {"negative", fnd::Value(int64_t{-1})},
      {"min", fnd::Value(std::numeric_limits<int64_t>::min())},
      {"max", fnd::Value(std::numeric_limits<int64_t>::max())},
      {"real", fnd::Value(3.25)},
      {"true", fnd::Value(true)},
      {"data", fnd::Value(fnd::Data{{0, 1, 2, 255}})},
      {"nested",
       fnd::Value(fnd::Dictionary{
           {"list", fnd::Value(fnd::Array{fnd::Value("a"), fnd::Value(int64_t{2}),
                                          fnd::Value(fnd::Dictionary{{"x", fnd::Value(false)}})})},
           {"null", fnd::Value(fnd::Null{})}})},
      {"error", fnd::Value(fnd::Error("KRXPCErrorDomain", 11004,
                                      fnd::Dictionary{{"why", fnd::Value("timed out")}}))},
  };
  for (const auto& c : cases) {
    auto bytes = KeyedArchiver::archivedDataWithRootObject(c.value);
    ASSERT_TRUE(bytes) << c.name;
    expectSameAsLibplist(*bytes, c.name);
  }
}

TEST(BinaryPlistRead, RareEncodingsReadAsLibplistReadsThem) {
  korv::test::BplistBuilder b;
  const auto big = b.raw({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 7});
  const auto single = b.raw({0x22, 0x40, 0x49, 0x0f, 0xdb});  // 3.14159274f
  const auto uid3 = b.raw({0x82, 0x01, 0x02, 0x03});
  const auto utf16 = b.raw({0x62, 0x00, 0x41, 0x20, 0xAC});
  const auto date = b.raw({0x33, 0x41, 0xC0, 0, 0, 0, 0, 0, 0});
  const auto one = b.integer(1);
  const auto two = b.integer(2);
  const auto key = b.string("k");
  // { "k": 1, "k": 2 }: a dictionary naming its key twice.
  const auto twice = b.raw({0xD2, 0, static_cast<uint8_t>(key), 0, static_cast<uint8_t>(key), 0,
                            static_cast<uint8_t>(one), 0, static_cast<uint8_t>(two)});
  const auto top = b.array({big, single, uid3, utf16, date, twice});
  const auto bytes = b.build(top);
  expectSameAsLibplist(bytes, "rare encodings");

  auto plist = BinaryPlist::read(bytes.data(), bytes.size());
  ASSERT_TRUE(plist) << plist.error();
  EXPECT_EQ(plist->integer(big), (uint64_t{0x80} << 56) | 7);
  EXPECT_FLOAT_EQ(static_cast<float>(plist->real(single)), 3.14159274f);
  EXPECT_EQ(plist->uid(uid3), 0x010203u);
  EXPECT_EQ(plist->string(utf16), std::optional<std::string>("A\xE2\x82\xAC"));
  EXPECT_EQ(plist->type(date), PlistType::Date);
  EXPECT_EQ(plist->dictItem(twice, "k"), one);  // the first, as libplist looks it up
  EXPECT_EQ(plist->dictItem(twice, "absent"), BinaryPlist::kNoNode);
  EXPECT_EQ(plist->arrayItem(top, 6), BinaryPlist::kNoNode);
  EXPECT_EQ(plist->arraySize(twice), 0u);
}

TEST(BinaryPlistRead, TextWithANulOrALoneSurrogateIsUnreadable) {
  // libplist cut text short at a NUL ("ab\0cd" read as "ab"): a reader that
  // did so would let a peer hide the rest of a text from a check.
  for (const std::vector<uint8_t>& units :
       {std::vector<uint8_t>{0x61, 0xD8, 0x00}, std::vector<uint8_t>{0x61, 0xDC, 0x00},
        std::vector<uint8_t>{0x62, 0xD8, 0x00, 0x00, 0x41},
        std::vector<uint8_t>{0x62, 0x00, 0x41, 0x00, 0x00},
        std::vector<uint8_t>{0x55, 'a', 'b', 0, 'c', 'd'}}) {
    korv::test::BplistBuilder b;
    const auto text = b.raw(units);
    const auto bytes = b.build(b.array({text}));
    auto plist = BinaryPlist::read(bytes.data(), bytes.size());
    ASSERT_TRUE(plist);
    EXPECT_EQ(plist->type(text), PlistType::String);
    EXPECT_EQ(plist->string(text), std::nullopt);
  }
}

}  // namespace

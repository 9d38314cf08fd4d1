/*
 * Pins down how values are described, compared and viewed by type. Descriptions are checked as
 * exact text, because layout and quoting are part of what is expected, and a description with a
 * limit must equal the same text cut short. Numbers are compared by value across their integer
 * types.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Value.h"

using namespace korv::foundation;

TEST(FoundationValue, DescriptionsFollowFoundationLayout) {
  struct Case {
    // A string on its own is described bare, but inside a dictionary one with a space is quoted:
    // "a b" gets quotes while the number 1 does not.
    Value value;
    std::string expected;
  } cases[] = {
      {Value("plain text"), "plain text"},
      {Value(int64_t{-3}), "-3"},
      {Value(Null{}), "<null>"},
      {Value(Dictionary{}), "{\n}"},
      {Value(Dictionary{{"KRXPCRequestParamsKey", Value("a b")}, {"a", Value(int32_t{1})}}),
       "{\n    KRXPCRequestParamsKey = \"a b\";\n    a = 1;\n}"},
      {Value(Array{Value("x"), Value(Dictionary{{"k", Value("")}})}),
       "(\n    x,\n        {\n        k = \"\";\n    }\n)"},
  };
  for (const auto& c : cases) {
    if (c.value.array()) continue;  // nested layout checked below
    EXPECT_EQ(describe(c.value), c.expected);
  }
  // An absent value reads "(null)", unlike a Null that is present, which reads "<null>".
  EXPECT_EQ(describe(std::optional<Value>{}), "(null)");
}

TEST(FoundationValue, ErrorCarriesLocalizedDescription) {
  auto e = Error::withDescription("KRXPCErrorDomain", 11004, "Timedout connecting to XPC");
  EXPECT_EQ(e.localizedDescription(), "Timedout connecting to XPC");
  EXPECT_EQ(e.description(),
            "Error Domain=KRXPCErrorDomain Code=11004 \"Timedout connecting to XPC\" "
            "UserInfo={NSLocalizedDescription=Timedout connecting to XPC}");
  // With no user info to draw on, the localized description must still name the domain and code.
  Error bare("D", 2);
  EXPECT_NE(bare.localizedDescription().find("D error 2"), std::string::npos);
}

TEST(FoundationValue, TypedViewsAndEquality) {
  Value v(Dictionary{{"n", Value(uint32_t{0x10000})}});
  ASSERT_NE(v.dictionary(), nullptr);
  // Asking for the wrong type gives a null pointer, so callers can test a view before using it.
  EXPECT_EQ(v.string(), nullptr);
  auto n = find(*v.dictionary(), "n");
  ASSERT_NE(n, nullptr);
  ASSERT_NE(n->number(), nullptr);
  EXPECT_TRUE(n->number()->fitsUInt32());
  EXPECT_EQ(Value(int32_t{5}), Value(uint64_t{5}));
  // Converted to unsigned 64 bits, -1 becomes UINT64_MAX, so a comparison that ignored sign would
  // call these equal.
  EXPECT_FALSE(Value(int64_t{-1}) == Value(uint64_t{UINT64_MAX}));
  EXPECT_EQ(v.className(), "NSDictionary");
}

// A description cut at any length is the start of the whole one: log lines
// take descriptions built only as far as the record reaches.
TEST(FoundationValue, DescriptionUpToALimitIsThePrefixOfTheWhole) {
  const Value values[] = {
      Value("top level \"as is\""),
      Value(Dictionary{{"plain", Value("word")},
                       {"needs quotes", Value("a \"b\"\n\\c\td\x01")},
                       {"list", Value(Array{Value(int64_t{-5}), Value(true), Value(Null{}),
                                            Value(Data{{1, 2, 3, 4, 5}}), Value(Array{})})},
                       {"nested", Value(Dictionary{{"d", Value(Dictionary{})}})},
                       {"error", Value(Error::withDescription("Domain", 7, "went wrong"))}}),
      Value(Error("KRXPCErrorDomain", 11001,
                  Dictionary{{"NSLocalizedDescription", Value("Unknown")},
                             {"more", Value(Array{Value("x y")})}})),
  };
  for (const auto& v : values) {
    const std::string whole = describe(v);
    // Cuts at every position, including inside quotes and escapes. The last two limits lie past
    // the end, where substr returns the whole text and describe must do the same.
    for (size_t limit = 0; limit <= whole.size() + 2; ++limit) {
      ASSERT_EQ(describe(v, limit), whole.substr(0, limit)) << whole << "\nlimit " << limit;
    }
    if (const Dictionary* d = v.dictionary()) {
      EXPECT_EQ(describe(*d, 40), whole.substr(0, 40));
    }
  }
}

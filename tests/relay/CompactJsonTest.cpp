// The relay's JSON check and compact writer against the JSON library they
// stand in for: on generated documents and on their damaged copies, the
// check accepts exactly what the library's parser accepts, and the compact
// form is byte for byte what the library writes for its tree.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include <Poco/JSON/Handler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include "relay/CompactJson.h"

namespace {

using namespace korv::relay;

// The library's parser with a handler that keeps nothing: it refuses only
// what its grammar refuses.
class NullHandler final : public Poco::JSON::Handler {
 public:
  // The parser calls these as it meets the parts of a text. The interface declares them pure
  // virtual, so leaving out one overload makes the class abstract and the tests stop compiling.
  void reset() override {}
  void startObject() override {}
  void endObject() override {}
  void startArray() override {}
  void endArray() override {}
  void key(const std::string&) override {}
  void null() override {}
  void value(int) override {}
  void value(unsigned) override {}
  void value(Poco::Int64) override {}
  void value(Poco::UInt64) override {}
  void value(const std::string&) override {}
  void value(double) override {}
  void value(bool) override {}
};

// The parser takes shared ownership of the handler, so the bare new needs no delete. The verdict
// is whether parse() throws; an exception outside Poco's own hierarchy is not a refusal and fails
// the test.
bool libraryAccepts(const std::string& text) {
  try {
    Poco::JSON::Parser parser(new NullHandler);
    parser.parse(text);
    return true;
  } catch (const Poco::Exception&) {
    return false;
  }
}

// Called for its exceptions alone, and after the grammar check has passed, because a text can be
// well formed and still hold a number that does not convert.
bool numbersConvert(const std::string& text) {
  try {
    convertJsonNumbers(text);
    return true;
  } catch (const Poco::Exception&) {
    return false;
  }
}

// The default handler builds a tree whose objects are maps ordered by key, so members come out
// sorted and a repeated key keeps its last value. The default indent of zero gives the form
// without whitespace.
std::string libraryCompact(const std::string& text) {
  Poco::JSON::Parser parser;
  std::ostringstream out;
  Poco::JSON::Stringifier::stringify(parser.parse(text), out);
  return out.str();
}

// The text must already be well formed. It is written twice, once into a string and once into the
// counter, so each comparison also checks that both sinks agree on the length. ASSERT macros
// cannot be used here because they return nothing from a function that has to return a string.
std::string ours(const std::string& text) {
  std::string out;
  StringSink sink(out);
  writeCompactJson(jsonTopValue(text), sink);
  CountingSink count;
  writeCompactJson(jsonTopValue(text), count);
  EXPECT_EQ(count.size(), out.size());
  return out;
}

// Random documents with the parts that matter: repeated and unordered
// keys, escapes, non-ASCII text, every number form, nesting.
class Generator {
 public:
  // With one build, the seed fixes the whole run of draws, so a failing text comes up again in the
  // next run. Adding or removing a draw anywhere changes every document after it.
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string document() { return pick(2) ? object(0) : array(0); }

  // `text` with a few bytes replaced, inserted or removed.
  std::string damaged(std::string text) {
    // The NUL is appended as a single character because a literal converted to std::string would
    // end at it and lose the bytes that follow.
    static const std::string bytes =
        std::string("{}[],:\"\\ \t\nu0123456789abcdefABCDEF.eE+-tfnrl/x") + '\0' +
        "\x01\x1f\x7f\x80\xbf\xc0\xc1\xc3\xa9\xe0\xed\xa0\xf0\xf4\x90\xf5\xff";
    const int edits = 1 + pick(3);
    // Removals can use up a short text. The loop stops then, since pick(0) would ask for a range
    // from 0 to -1.
    for (int k = 0; k < edits && !text.empty(); ++k) {
      const size_t at = pick(static_cast<int>(text.size()));
      const char b = bytes[pick(static_cast<int>(bytes.size()))];
      switch (pick(3)) {
        case 0:
          text[at] = b;
          break;
        // The position is that of an existing byte, so the new one goes in front of it and is not
        // appended after the last.
        case 1:
          text.insert(text.begin() + static_cast<long>(at), b);
          break;
        default:
          text.erase(at, 1);
          break;
      }
    }
    return text;
  }

 private:
  // Both bounds are included, hence n - 1: pick(4) gives 0 to 3. The argument must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Three of the six forms are empty, so about half of the gaps have no whitespace. The 6 must
  // follow the length of the list.
  std::string space() {
    static const char* forms[] = {"", "", "", " ", "\n\t", "\r "};
    return forms[pick(6)];
  }

  // Joins up to three parts into a quoted literal with its escapes still undecoded. Some
  // characters occur both as an escape and as raw bytes, and the writer has to bring both to the
  // library's spelling. The surrogate pair is one part, so half a pair can come from damage but
  // not from here.
  std::string string() {
    static const char* parts[] = {"\\u0008",
                                  "\\u000a",
                                  "\\u005c",
                                  "\\u0022",
                                  "\\u002f",
                                  "\\u007f",
                                  "\\u2028",
                                  "a",
                                  "b",
                                  "A",
                                  "z",
                                  "_",
                                  "",
                                  "\\\"",
                                  "\\\\",
                                  "\\/",
                                  "\\b",
                                  "\\f",
                                  "\\n",
                                  "\\r",
                                  "\\t",
                                  "\\u0000",
                                  "\\u001f",
                                  "\\u0041",
                                  "\\u00e9",
                                  "\\u20AC",
                                  "\\ud83d\\ude00",
                                  "\xc3\xa9",
                                  "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80",
                                  "\x7f",
                                  "/",
                                  " "};
    std::string s = "\"";
    const int n = pick(4);
    for (int k = 0; k < n; ++k) s += parts[pick(static_cast<int>(std::size(parts)))];
    return s + "\"";
  }

  // Every form is valid JSON. Several sit at the edge of a type: 2147483648 is one above the
  // largest 32-bit int, 9223372036854775808 one above the largest signed 64-bit value, and
  // -9007199254740993 is an integer that a double cannot hold exactly.
  std::string number() {
    static const char* forms[] = {"-9007199254740993",
                                  "-922337203685477508",
                                  "999999999999999",
                                  "-999999999999999",
                                  "0",
                                  "-0",
                                  "7",
                                  "-12",
                                  "2147483648",
                                  "-2147483649",
                                  "9223372036854775807",
                                  "9223372036854775808",
                                  "18446744073709551615",
                                  "-9223372036854775808",
                                  "0.5",
                                  "-0.0",
                                  "1e2",
                                  "1E+2",
                                  "2.5e-3",
                                  "1e21",
                                  "1e-7",
                                  "123456789.123456789",
                                  "0.1",
                                  "1e308",
                                  "5e-324",
                                  "100.0",
                                  "12345678901234567890.0"};
    return forms[pick(static_cast<int>(std::size(forms)))];
  }

  std::string value(int depth) {
    // Beyond depth 3 the choice is 2 + pick(4), that is 2 to 5, which leaves out objects and
    // arrays. The outermost container has depth 0, so containers nest at most five deep and the
    // recursion ends.
    switch (depth > 3 ? 2 + pick(4) : pick(6)) {
      case 0:
        return object(depth + 1);
      case 1:
        return array(depth + 1);
      case 2:
        return string();
      case 3:
        return number();
      case 4:
        return pick(2) ? "true" : "false";
      default:
        return "null";
    }
  }

  std::string object(int depth) {
    // Two pairs here are one key in two spellings: the escaped and the plain "ab", and the escaped
    // and the raw accented letter. Repeats must therefore be found on the decoded key, not on its
    // source text.
    static const char* keys[] = {"\"a\"",       "\"b\"",        "\"B\"",  "\"\"",   "\"a\\u0062\"",
                                 "\"\\u00e9\"", "\"\xc3\xa9\"", "\"ab\"", "\"a b\""};
    std::string s = "{" + space();
    const int n = pick(5);
    for (int k = 0; k < n; ++k) {
      if (k) s += "," + space();
      s += keys[pick(static_cast<int>(std::size(keys)))] + space() + ":" + space() + value(depth);
      s += space();
    }
    return s + "}";
  }

  std::string array(int depth) {
    std::string s = "[" + space();
    const int n = pick(4);
    for (int k = 0; k < n; ++k) {
      if (k) s += "," + space();
      s += value(depth) + space();
    }
    return s + "]";
  }

  std::mt19937 rng_;
};

TEST(CompactJsonTest, AcceptsAndWritesWhatTheLibraryDoes) {
  Generator generate(20240611);
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string document = generate.document();
    for (const std::string& text : {document, generate.damaged(document)}) {
      // The library checks grammar and converts numbers in one pass, while here they are two
      // calls. Both have to succeed before the verdicts can be compared.
      const bool wellFormed = isWellFormedJson(text) && numbersConvert(text);
      ASSERT_EQ(wellFormed, libraryAccepts(text)) << text;
      if (!wellFormed) continue;
      const auto kind = jsonKind(jsonTopValue(text));
      // Damage can leave a bare scalar at the top; its verdict has been compared above, but the
      // compact form is compared for objects and arrays.
      if (kind != JsonKind::kObject && kind != JsonKind::kArray) continue;
      ++accepted;
      ASSERT_EQ(ours(text), libraryCompact(text)) << text;
    }
  }
  // Each round adds at most one undamaged document, so 4000 rounds cannot pass this bound without
  // some damaged copies being accepted and compared too.
  EXPECT_GT(accepted, 4000);  // the damaged copies did not all fail
}

TEST(CompactJsonTest, TheGrammarAtItsEdges) {
  // No expected verdicts are listed, since the library supplies them. Texts with a NUL inside need
  // their length spelled out. The last two nest 128 and 129 arrays, so a nesting limit that
  // differs by one level would show.
  const std::vector<std::string> texts = {
      "",
      " ",
      "{}",
      "[]",
      "{} ",
      "{}x",
      "{}{}",
      "[1,]",
      "[,1]",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{a:1}",
      "['a']",
      "[01]",
      "[1.]",
      "[.1]",
      "[-]",
      "[+1]",
      "[1e]",
      "[1e+]",
      "[0x1]",
      "[NaN]",
      "[Infinity]",
      "[tru]",
      "[nul]",
      "[true1]",
      "[\"\\x\"]",
      "[\"\\u12\"]",
      "[\"\\u12G4\"]",
      "[\"\\ud800\"]",
      "[\"\\udc00\"]",
      "[\"\\ud800\\u0041\"]",
      "[\"\\ud800\\ud800\"]",
      "[\"\\ud83d\\ude00\"]",
      std::string("[\"a\0b\"]", 7),
      std::string("[1]\0", 4),
      "[\"\xc0\x80\"]",
      "[\"\xe0\x80\x80\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]",
      "[\"\xf5\x80\x80\x80\"]",
      "[\"\xc3\"]",
      "[\"\xef\xbf\xbf\"]",
      "\xef\xbb\xbf[]",
      "[/*c*/]",
      "[1]//c",
      "[\"\t\"]",
      "[\"\x7f\"]",
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
  };
  for (const auto& text : texts) {
    EXPECT_EQ(isWellFormedJson(text), libraryAccepts(text)) << text;
  }
}

// The one place the check is stricter than the library: an object key
// holding an escaped NUL. The library cuts such a key at the NUL while the
// compact writer keeps it whole, so one text would mean two things.
TEST(CompactJsonTest, KeysHoldingAnEscapedNulAreRefused) {
  // In the row with "cmd" twice, a key cut at the NUL would repeat the first one, while a key kept
  // whole would be a second member. In the row with two backslashes the first escapes the second,
  // so u0000 is plain text.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"a\u0000":1})", false},
      {R"({"\u0000":1})", false},
      {R"({"\u0000a":1})", false},
      {R"({"cmd":"a","cmd\u0000":"b"})", false},
      {R"([{"k":{"x\u0000y":null}}])", false},
      {R"({"a\u0000b":1,"c":2})", false},
      // Not a NUL: other escapes and a NUL in a value stay accepted.
      {R"({"a\u0001":1})", true},
      {R"({"a\u0100":1})", true},
      {R"({"a\\u0000":1})", true},
      {R"({"a":"\u0000"})", true},
      {R"(["\u0000"])", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWellFormedJson(c.text), c.accepted) << c.text;
    // The library has to accept the refused rows as well; otherwise they would not show a
    // difference between the two.
    EXPECT_TRUE(libraryAccepts(c.text)) << c.text;
  }
}

TEST(CompactJsonTest, LongStringsAreWrittenInPiecesAlike) {
  // Long enough to be decoded in several pieces, with escapes and
  // multi-byte characters across the pieces' ends.
  std::string body;
  while (body.size() < 300 * 1024) body += "ab\\u00e9\xe2\x82\xac\\n\\ud83d\\ude00\\\"x/";
  // The repeated unit is 29 bytes, so the body ends at 307226 bytes after 10594 units. Member "s"
  // comes before "a" in the text but after it in the compact form, so the long strings are also
  // written out of source order.
  const std::string text = "{\"s\":\"" + body + "\",\"a\":[\"" + body + "\"]}";
  ASSERT_TRUE(isWellFormedJson(text));
  EXPECT_EQ(ours(text), libraryCompact(text));
}

}  // namespace

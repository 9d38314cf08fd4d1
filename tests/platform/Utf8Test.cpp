// The one UTF-8 rule set (platform/foundation/Utf8.h): each row is a text
// with what the validator, the UTF-16 length and the sequence at its start
// make of it, and well-formed text decodes and re-encodes to itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Utf8.h"

namespace {

namespace fnd = korv::foundation;

struct Case {
  const char* name;
  std::string text;
  bool valid;
  size_t utf16;  // units, a byte that starts no sequence counting one
  size_t first;  // utf8SequenceLength at the start (0: none)
};

// `bad` at `at` in 64 bytes of ASCII: where the fast path stops matters.
std::string asciiWith(size_t at, const std::string& bad) {
  std::string s(64, 'a');
  return s.replace(at, bad.size(), bad);
}

TEST(Utf8, OneTable) {
  const std::vector<Case> cases = {
      {"empty", "", true, 0, 0},
      {"ASCII", "plain ascii", true, 11, 1},
      {"NUL is ASCII", std::string("a\0b", 3), true, 3, 1},
      {"two bytes", "\xc3\xa9", true, 1, 2},
      {"three bytes", "\xe2\x82\xac", true, 1, 3},
      {"four bytes: a surrogate pair", "\xf0\x9f\x98\x80", true, 2, 4},
      {"lowest of each length", std::string("\x00\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80", 10), true,
       5, 1},
      {"highest below the surrogates", "\xed\x9f\xbf", true, 1, 3},
      {"lowest above the surrogates", "\xee\x80\x80", true, 1, 3},
      {"U+FFFF", "\xef\xbf\xbf", true, 1, 3},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true, 2, 4},
      {"overlong two bytes (C0)", "\xc0\x80", false, 2, 0},
      {"overlong two bytes (C1)", "\xc1\xbf", false, 2, 0},
      {"overlong three bytes", "\xe0\x80\x80", false, 3, 0},
      {"overlong three bytes, highest", "\xe0\x9f\xbf", false, 3, 0},
      {"overlong four bytes", "\xf0\x80\x80\x80", false, 4, 0},
      {"overlong four bytes, highest", "\xf0\x8f\xbf\xbf", false, 4, 0},
      {"high surrogate", "\xed\xa0\x80", false, 3, 0},
      {"low surrogate", "\xed\xbf\xbf", false, 3, 0},
      {"surrogate pair in three-byte halves", "\xed\xa0\xbd\xed\xb8\x80", false, 6, 0},
      {"above U+10FFFF (F4 90)", "\xf4\x90\x80\x80", false, 4, 0},
      {"above U+10FFFF (F5)", "\xf5\x80\x80\x80", false, 4, 0},
      {"FE and FF", "\xfe\xff", false, 2, 0},
      {"stray continuation", "\x80", false, 1, 0},
      {"two bytes cut short", "\xc3", false, 1, 0},
      {"three bytes cut short", "\xe2\x82", false, 2, 0},
      {"four bytes cut short", "\xf0\x9f\x98", false, 3, 0},
      {"a cut sequence then ASCII", "\xe2\x82z", false, 3, 0},
      {"a lead byte for a continuation", "\xc3\xc3\xa9", false, 2, 0},
      {"fast path: bad first byte", asciiWith(0, "\xff"), false, 64, 0},
      {"fast path: bad in the first word", asciiWith(7, "\xff"), false, 64, 1},
      {"fast path: bad in the second word", asciiWith(8, "\xff"), false, 64, 1},
      {"fast path: bad at the end of the first block", asciiWith(31, "\xff"), false, 64, 1},
      {"fast path: bad after the first block", asciiWith(33, "\xff"), false, 64, 1},
      {"fast path: bad last byte", asciiWith(63, "\xff"), false, 64, 1},
      {"fast path: four bytes across blocks", asciiWith(30, "\xf0\x9f\x98\x80"), true, 62, 1},
      {"fast path: cut at the very end", asciiWith(62, "\xe2\x82"), false, 64, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fnd::isValidUtf8(c.text), c.valid);
    EXPECT_EQ(fnd::utf16Length(c.text), c.utf16);
    const auto* p = reinterpret_cast<const unsigned char*>(c.text.data());
    if (!c.text.empty()) {
      EXPECT_EQ(fnd::utf8SequenceLength(p, c.text.size()), c.first);
    }
    // Decoding yields as many UTF-16 units as utf16Length counts, well-formed
    // or not, and well-formed text comes back byte for byte.
    std::string again;
    size_t units = 0;
    for (const unsigned char* end = p + c.text.size(); p < end;) {
      const uint32_t cp = fnd::decodeUtf8(p, end);
      units += cp > 0xFFFF ? 2 : 1;
      fnd::appendUtf8(again, cp);
    }
    EXPECT_EQ(units, c.utf16);
    if (c.valid) {
      EXPECT_EQ(again, c.text);
    }
  }
}

}  // namespace

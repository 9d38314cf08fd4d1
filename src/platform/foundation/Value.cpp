/*
 * Prints, compares and converts Foundation values, and looks up dictionary entries by key. A
 * description is written by mutually recursive helpers that share one byte-limited sink by
 * reference and dispatch on the kind a value stores. Once the sink is full it ignores further
 * writes, so the helpers may return early with brackets or quotes still open. Numbers convert
 * between their four stored forms, and their equality builds on those conversions. Nothing here
 * keeps state between calls.
 */
#include "platform/foundation/Value.h"
#include "platform/foundation/Overloaded.h"

#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace korv::foundation {

namespace {

// Collects a description, keeping at most `limit` bytes: what is cut is
// never built, so describing a 64 MiB string for a 4 KiB log record costs
// as much as describing its first 4 KiB.
class Sink {
 public:
  explicit Sink(size_t limit) : limit_(limit) {}
  // A limit of 0 is full from the start, so the description comes out empty.
  bool full() const { return text_.size() >= limit_; }
  void append(std::string_view s) {
    // The full() test keeps the subtraction from wrapping below zero. The limit counts bytes, so a
    // cut can fall inside a multi-byte UTF-8 sequence.
    if (!full()) text_.append(s.substr(0, limit_ - text_.size()));
  }
  void push(char c) {
    if (!full()) text_.push_back(c);
  }
  // Moves the text out, so this is the last call made on a sink.
  std::string take() { return std::move(text_); }

 private:
  size_t limit_;
  std::string text_;
};

// NSString leaves a string unquoted in a collection's description only when
// it is non-empty and made of letters, digits and a few punctuation marks.
bool needsQuotes(const std::string& s) {
  // Without quotes an empty string would leave nothing visible after "key = ".
  if (s.empty()) return true;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '$' || c == '.' || c == ':' || c == '/';
    if (!plain) return true;
  }
  return false;
}

void writeQuoted(Sink& out, const std::string& s) {
  if (!needsQuotes(s)) {
    out.append(s);
    return;
  }
  out.push('"');
  for (char ch : s) {
    // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative and pass
    // the c < 0x20 test below. Bytes from 0x80 up force the quotes but are written unchanged.
    const auto c = static_cast<unsigned char>(ch);
    // Ends the scan of a long string as soon as the limit is reached; the closing quote would be
    // dropped anyway.
    if (out.full()) return;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (c < 0x20) {
          // Other control bytes become four hex digits: 0x1B is written as \U001b.
          out.append(fmt::format("\\U{:04x}", c));
        } else {
          out.push(static_cast<char>(c));
        }
    }
  }
  out.push('"');
}

std::string dataDescription(const Data& d) {
  // Modern NSData description: {length = N, bytes = 0x...}, eliding the
  // middle of long data the way Foundation does.
  std::string hex;
  auto appendRange = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      // Groups are counted from the start of the range, so the tail after the ellipsis begins a
      // fresh group of four and neither range starts with a space.
      if (i != from && (i - from) % 4 == 0) hex += ' ';
      hex += fmt::format("{:02x}", d.bytes[i]);
    }
  };
  // Up to 24 bytes are shown whole. With 25, bytes 0 to 15 and 17 to 24 are shown and only byte 16
  // is left out.
  if (d.bytes.size() <= 24) {
    appendRange(0, d.bytes.size());
  } else {
    appendRange(0, 16);
    hex += " ... ";
    appendRange(d.bytes.size() - 8, d.bytes.size());
  }
  return fmt::format("{{length = {}, bytes = 0x{}}}", d.bytes.size(), hex);
}

// Declared ahead because dictionaries and errors describe their values through it, while it calls
// their helpers in turn.
void describeNested(Sink& out, const Value& v, int indent, bool topLevel);

std::string indentText(int level) {
  return std::string(static_cast<size_t>(level) * 4, ' ');
}

// `indent` is the level of the line the opening brace stands on. The brace gets no indentation of
// its own, since it follows "key = " or an indent already written; entries go one level deeper and
// the closing brace returns to `indent`. At level 0 a single entry a = 1 gives "{", "    a = 1;"
// and "}" on three lines.
void describeDictionary(Sink& out, const Dictionary& d, int indent) {
  if (d.empty()) {
    out.append("{\n" + indentText(indent) + "}");
    return;
  }
  out.append("{\n");
  for (const auto& [k, val] : d) {
    if (out.full()) return;
    out.append(indentText(indent + 1));
    writeQuoted(out, k);
    out.append(" = ");
    describeNested(out, val, indent + 1, false);
    out.append(";\n");
  }
  out.append(indentText(indent) + "}");
}

void describeError(Sink& out, const Error& e) {
  out.append(fmt::format("Error Domain={} Code={} \"", e.domain(), e.code()));
  out.append(e.localizedDescription());
  out.append("\" UserInfo={");
  bool first = true;
  for (const auto& [k, v] : e.userInfo()) {
    if (out.full()) return;
    if (!first) out.append(", ");
    first = false;
    out.append(k + "=");
    // User info restarts at level 0 and counts as top level, so its strings are unquoted: domain
    // D, code 3 and description x give Error Domain=D Code=3 "x"
    // UserInfo={NSLocalizedDescription=x}.
    describeNested(out, v, 0, true);
  }
  out.push('}');
}

// `topLevel` affects strings only: true prints them raw, false lets writeQuoted decide. Arrays and
// dictionaries pass false to their elements.
void describeNested(Sink& out, const Value& v, int indent, bool topLevel) {
  if (out.full()) return;
  std::visit(Overloaded{
                 [&](const Null&) { out.append("<null>"); },
                 [&](const Number& n) { out.append(n.description()); },
                 [&](const std::string& s) {
                   if (topLevel) {
                     out.append(s);
                   } else {
                     writeQuoted(out, s);
                   }
                 },
                 [&](const Data& d) { out.append(dataDescription(d)); },
                 [&](const Array& a) {
                   if (a.empty()) {
                     out.append("(\n" + indentText(indent) + ")");
                     return;
                   }
                   out.append("(\n");
                   for (size_t i = 0; i < a.size() && !out.full(); ++i) {
                     out.append(indentText(indent + 1));
                     describeNested(out, a[i], indent + 1, false);
                     // Commas separate elements and the last one gets only a line break, unlike
                     // dictionary entries, which each end in a semicolon.
                     out.append((i + 1 < a.size()) ? ",\n" : "\n");
                   }
                   out.append(indentText(indent) + ")");
                 },
                 [&](const Dictionary& d) { describeDictionary(out, d, indent); },
                 [&](const Error& e) { describeError(out, e); },
                 [&](const URL& u) { out.append("file://" + u.path); },
                 [&](const ObjectRef& o) { out.append(o ? o->description() : "(null)"); },
             },
             v.storage());
}

}  // namespace

// An unsigned value above the int64_t maximum wraps modulo 2^64, so 2^64 - 1 becomes -1, whereas
// doubles are clamped.
int64_t Number::int64Value() const {
  return std::visit(Overloaded{[](bool b) -> int64_t { return b ? 1 : 0; },
                               [](int64_t i) -> int64_t { return i; },
                               [](uint64_t u) -> int64_t { return static_cast<int64_t>(u); },
                               [](double d) -> int64_t {
                                 // Casting NaN or an out-of-range double to an integer is
                                 // undefined behaviour, so those cases are settled before the
                                 // cast.
                                 if (std::isnan(d)) return 0;
                                 // This constant is 2^63 as a double. The int64_t maximum, 2^63 -
                                 // 1, has no exact double, so the comparison must include
                                 // equality.
                                 if (d >= 9.2233720368547758e18)
                                   return std::numeric_limits<int64_t>::max();
                                 if (d <= -9.2233720368547758e18)
                                   return std::numeric_limits<int64_t>::min();
                                 // Truncates toward zero: -2.7 becomes -2.
                                 return static_cast<int64_t>(d);
                               }},
                    v_);
}

// Negative input depends on the stored form: the integer -1 wraps to 2^64 - 1, while the double
// -1.0 gives 0.
uint64_t Number::uint64Value() const {
  return std::visit(Overloaded{[](bool b) -> uint64_t { return b ? 1 : 0; },
                               [](int64_t i) -> uint64_t { return static_cast<uint64_t>(i); },
                               [](uint64_t u) -> uint64_t { return u; },
                               [](double d) -> uint64_t {
                                 if (std::isnan(d) || d <= 0) return 0;
                                 // The bound is 2^64, the first double too large for the cast.
                                 if (d >= 1.8446744073709552e19)
                                   return std::numeric_limits<uint64_t>::max();
                                 return static_cast<uint64_t>(d);
                               }},
                    v_);
}

// Integers beyond 2^53 in magnitude may be rounded, which also affects a comparison with a double.
double Number::doubleValue() const {
  return std::visit(Overloaded{[](bool b) -> double { return b ? 1.0 : 0.0; },
                               [](int64_t i) -> double { return static_cast<double>(i); },
                               [](uint64_t u) -> double { return static_cast<double>(u); },
                               [](double d) -> double { return d; }},
                    v_);
}

// Goes by the stored form as well as the value: a boolean or a double is refused, even 5.0.
bool Number::fitsUInt32() const {
  if (auto i = std::get_if<int64_t>(&v_)) return *i >= 0 && *i <= 0xFFFFFFFFll;
  if (auto u = std::get_if<uint64_t>(&v_)) return *u <= 0xFFFFFFFFull;
  return false;
}

// Booleans print as 1 and 0, and a double in the shortest decimal form that reads back as the same
// value.
std::string Number::description() const {
  return std::visit(Overloaded{[](bool b) -> std::string { return b ? "1" : "0"; },
                               [](int64_t i) -> std::string { return std::to_string(i); },
                               [](uint64_t u) -> std::string { return std::to_string(u); },
                               [](double d) -> std::string { return fmt::format("{}", d); }},
                    v_);
}

bool Number::operator==(const Number& o) const {
  // One double is enough to compare both sides as doubles; NaN therefore equals nothing, itself
  // included.
  if (isDouble() || o.isDouble()) return doubleValue() == o.doubleValue();
  // Integers and booleans compare by value, as NSNumber's isEqual: does.
  bool neg = std::holds_alternative<int64_t>(v_) && std::get<int64_t>(v_) < 0;
  bool oneg = std::holds_alternative<int64_t>(o.v_) && std::get<int64_t>(o.v_) < 0;
  // The signs must agree first, because uint64Value() maps the signed -1 and the unsigned 2^64 - 1
  // to the same word. With equal signs, equal words mean equal values, so true equals 1.
  if (neg != oneg) return false;
  return uint64Value() == o.uint64Value();
}

Error::Error(std::string domain, int64_t code, Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error Error::withDescription(std::string domain, int64_t code,
                             const std::string& localizedDescription) {
  return Error(std::move(domain), code,
               Dictionary{{kNSLocalizedDescriptionKey, Value(localizedDescription)}});
}

std::string Error::localizedDescription() const {
  // The fallback sentence serves both a missing key and an entry that is not a string, as
  // findString returns nullptr for either.
  if (auto s = findString(userInfo_, kNSLocalizedDescriptionKey)) return *s;
  return fmt::format("The operation couldn\u2019t be completed. ({} error {}.)", domain_, code_);
}

std::string Error::description() const {
  Sink out(std::numeric_limits<size_t>::max());
  describeError(out, *this);
  return out.take();
}

bool Error::operator==(const Error& o) const {
  return domain_ == o.domain_ && code_ == o.code_ && userInfo_ == o.userInfo_;
}

std::string Value::className() const {
  return std::visit(
      Overloaded{[](const Null&) -> std::string { return "NSNull"; },
                 [](const Number&) -> std::string { return "NSNumber"; },
                 [](const std::string&) -> std::string { return "NSString"; },
                 [](const Data&) -> std::string { return "NSData"; },
                 [](const Array&) -> std::string { return "NSArray"; },
                 [](const Dictionary&) -> std::string { return "NSDictionary"; },
                 [](const Error&) -> std::string { return "NSError"; },
                 [](const URL&) -> std::string { return "NSURL"; },
                 [](const ObjectRef& o) -> std::string { return o ? o->className() : "NSObject"; }},
      v_);
}

bool Value::operator==(const Value& o) const {
  // Different kinds are never equal, and std::get below would throw on a mismatch. The integer 1
  // and the double 1.0 are both Number, so they get past this test and compare equal.
  if (v_.index() != o.v_.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const auto& b = std::get<T>(o.v_);
        if constexpr (std::is_same_v<T, ObjectRef>) {
          // Identity, not content: two separate objects with the same description differ, while
          // two empty references are equal.
          return a.get() == b.get();
        } else {
          return a == b;
        }
      },
      v_);
}

std::string describe(const Value& v) {
  return describe(v, std::numeric_limits<size_t>::max());
}

std::string describe(const Value& v, size_t limit) {
  Sink out(limit);
  describeNested(out, v, 0, true);
  return out.take();
}

// Takes the dictionary directly, so the caller need not copy it into a Value first.
std::string describe(const Dictionary& d, size_t limit) {
  Sink out(limit);
  describeDictionary(out, d, 0);
  return out.take();
}

std::string describe(const std::optional<Value>& v) {
  // An absent value prints "(null)", while a present Null prints "<null>". The dereferenced value
  // picks the Value overload, so this does not call itself.
  return v ? describe(*v) : "(null)";
}

// The pointer refers into the dictionary and holds until that entry is erased or the dictionary is
// destroyed; adding other keys leaves it valid.
const Value* find(const Dictionary& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// nullptr means either no such key or a value of another kind; use find where the difference
// matters.
const std::string* findString(const Dictionary& d, const std::string& key) {
  auto v = find(d, key);
  return v ? v->string() : nullptr;
}

const Dictionary* findDictionary(const Dictionary& d, const std::string& key) {
  auto v = find(d, key);
  // As with findString, a value of another kind looks the same as a missing key, but an empty
  // dictionary is still returned as a non-null pointer.
  return v ? v->dictionary() : nullptr;
}

}  // namespace korv::foundation

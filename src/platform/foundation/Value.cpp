#include "platform/foundation/Value.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace fnd {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// NSString leaves a string unquoted in a collection's description only when
// it is non-empty and made of letters, digits and a few punctuation marks.
bool needsQuotes(const std::string& s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '$' || c == '.' || c == ':' || c == '/';
    if (!plain) return true;
  }
  return false;
}

std::string quoted(const std::string& s) {
  if (!needsQuotes(s)) return s;
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\U{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string dataDescription(const Data& d) {
  // Modern NSData description: {length = N, bytes = 0x...}, eliding the
  // middle of long data the way Foundation does.
  std::string hex;
  auto appendRange = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (i != from && (i - from) % 4 == 0) hex += ' ';
      hex += fmt::format("{:02x}", d.bytes[i]);
    }
  };
  if (d.bytes.size() <= 24) {
    appendRange(0, d.bytes.size());
  } else {
    appendRange(0, 16);
    hex += " ... ";
    appendRange(d.bytes.size() - 8, d.bytes.size());
  }
  return fmt::format("{{length = {}, bytes = 0x{}}}", d.bytes.size(), hex);
}

std::string describeNested(const Value& v, int indent, bool topLevel);

std::string indentText(int level) { return std::string(static_cast<size_t>(level) * 4, ' '); }

std::string describeNested(const Value& v, int indent, bool topLevel) {
  return std::visit(
      Overloaded{
          [](const Null&) -> std::string { return "<null>"; },
          [](const Number& n) -> std::string { return n.description(); },
          [&](const std::string& s) -> std::string { return topLevel ? s : quoted(s); },
          [](const Data& d) -> std::string { return dataDescription(d); },
          [&](const Array& a) -> std::string {
            if (a.empty()) return "(\n" + indentText(indent) + ")";
            std::string out = "(\n";
            for (size_t i = 0; i < a.size(); ++i) {
              out += indentText(indent + 1) + describeNested(a[i], indent + 1, false);
              out += (i + 1 < a.size()) ? ",\n" : "\n";
            }
            return out + indentText(indent) + ")";
          },
          [&](const Dictionary& d) -> std::string {
            if (d.empty()) return "{\n" + indentText(indent) + "}";
            std::string out = "{\n";
            for (const auto& [k, val] : d) {
              out += indentText(indent + 1) + quoted(k) + " = " +
                     describeNested(val, indent + 1, false) + ";\n";
            }
            return out + indentText(indent) + "}";
          },
          [](const Error& e) -> std::string { return e.description(); },
          [](const URL& u) -> std::string { return "file://" + u.path; },
          [](const ObjectRef& o) -> std::string { return o ? o->description() : "(null)"; },
      },
      v.storage());
}

}  // namespace

int64_t Number::int64Value() const {
  return std::visit(Overloaded{[](bool b) -> int64_t { return b ? 1 : 0; },
                               [](int64_t i) -> int64_t { return i; },
                               [](uint64_t u) -> int64_t { return static_cast<int64_t>(u); },
                               [](double d) -> int64_t {
                                 if (std::isnan(d)) return 0;
                                 if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
                                 if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
                                 return static_cast<int64_t>(d);
                               }},
                    v_);
}

uint64_t Number::uint64Value() const {
  return std::visit(Overloaded{[](bool b) -> uint64_t { return b ? 1 : 0; },
                               [](int64_t i) -> uint64_t { return static_cast<uint64_t>(i); },
                               [](uint64_t u) -> uint64_t { return u; },
                               [](double d) -> uint64_t {
                                 if (std::isnan(d) || d <= 0) return 0;
                                 if (d >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
                                 return static_cast<uint64_t>(d);
                               }},
                    v_);
}

double Number::doubleValue() const {
  return std::visit(Overloaded{[](bool b) -> double { return b ? 1.0 : 0.0; },
                               [](int64_t i) -> double { return static_cast<double>(i); },
                               [](uint64_t u) -> double { return static_cast<double>(u); },
                               [](double d) -> double { return d; }},
                    v_);
}

bool Number::fitsUInt32() const {
  if (auto i = std::get_if<int64_t>(&v_)) return *i >= 0 && *i <= 0xFFFFFFFFll;
  if (auto u = std::get_if<uint64_t>(&v_)) return *u <= 0xFFFFFFFFull;
  return false;
}

std::string Number::description() const {
  return std::visit(Overloaded{[](bool b) -> std::string { return b ? "1" : "0"; },
                               [](int64_t i) -> std::string { return std::to_string(i); },
                               [](uint64_t u) -> std::string { return std::to_string(u); },
                               [](double d) -> std::string { return fmt::format("{}", d); }},
                    v_);
}

bool Number::operator==(const Number& o) const {
  if (isDouble() || o.isDouble()) return doubleValue() == o.doubleValue();
  // Integers and booleans compare by value, as NSNumber's isEqual: does.
  bool neg = std::holds_alternative<int64_t>(v_) && std::get<int64_t>(v_) < 0;
  bool oneg = std::holds_alternative<int64_t>(o.v_) && std::get<int64_t>(o.v_) < 0;
  if (neg != oneg) return false;
  return uint64Value() == o.uint64Value();
}

Error::Error(std::string domain, int64_t code, Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error Error::withDescription(std::string domain, int64_t code, const std::string& localizedDescription) {
  return Error(std::move(domain), code, Dictionary{{kNSLocalizedDescriptionKey, Value(localizedDescription)}});
}

std::string Error::localizedDescription() const {
  if (auto s = findString(userInfo_, kNSLocalizedDescriptionKey)) return *s;
  return fmt::format("The operation couldn\u2019t be completed. ({} error {}.)", domain_, code_);
}

std::string Error::description() const {
  std::string info;
  for (const auto& [k, v] : userInfo_) {
    if (!info.empty()) info += ", ";
    info += k + "=" + describe(v);
  }
  return fmt::format("Error Domain={} Code={} \"{}\" UserInfo={{{}}}", domain_, code_,
                     localizedDescription(), info);
}

bool Error::operator==(const Error& o) const {
  return domain_ == o.domain_ && code_ == o.code_ && userInfo_ == o.userInfo_;
}

std::string Value::className() const {
  return std::visit(Overloaded{[](const Null&) -> std::string { return "NSNull"; },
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
  if (v_.index() != o.v_.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const auto& b = std::get<T>(o.v_);
        if constexpr (std::is_same_v<T, ObjectRef>) {
          return a.get() == b.get();
        } else {
          return a == b;
        }
      },
      v_);
}

std::string describe(const Value& v) { return describeNested(v, 0, true); }

std::string describe(const std::optional<Value>& v) { return v ? describe(*v) : "(null)"; }

const Value* find(const Dictionary& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

const std::string* findString(const Dictionary& d, const std::string& key) {
  auto v = find(d, key);
  return v ? v->string() : nullptr;
}

const Dictionary* findDictionary(const Dictionary& d, const std::string& key) {
  auto v = find(d, key);
  return v ? v->dictionary() : nullptr;
}

}  // namespace fnd

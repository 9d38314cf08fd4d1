// The outcome of an operation that can fail with a reason: either its value
// or a Failure whose reason is a short text fit for a log line.
//
// Every layer uses it for its own helpers (reading an archive, checking a
// path, parsing options); the outcomes the design fixes as status
// codes or YES/NO stay as they are. The interface follows std::expected of
// C++23 (has_value, value, error, operator*, operator->), so moving to it
// later changes only this header.
//
//   korv::Result<int> parsePort(const std::string& text) {
//     if (text.empty()) return korv::Failure{"no port"};
//     return 8080;
//   }
//   auto port = parsePort(s);
//   if (!port) log(port.error());
//
// Thread safety: a value type; one instance per thread.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace korv {

// Why an operation failed.
struct Failure {
  std::string reason;
};

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Failure>, "a Result cannot hold a Failure");

 public:
  using value_type = T;

  // A result holding a value: `return value;` from a function returning
  // Result<T>.
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Failure> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  // A failed result: `return Failure{"why"};`.
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // The value; only when has_value().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` when the operation failed.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // The reason; only when the operation failed.
  const std::string& error() const& { return std::get<1>(state_).reason; }
  std::string&& error() && { return std::move(std::get<1>(state_).reason); }

 private:
  std::variant<T, Failure> state_;
};

// An operation that yields nothing but may fail: `return {};` on success.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT

  bool has_value() const noexcept { return !failure_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  const std::string& error() const& { return failure_->reason; }
  std::string&& error() && { return std::move(failure_->reason); }

 private:
  std::optional<Failure> failure_;
};

}  // namespace korv

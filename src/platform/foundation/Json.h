// JSON text to and from Foundation values: the code directory of a code
// signature, and the Info and entitlements files of the signing command.
//
// Reading: JSON null, booleans, numbers, strings, arrays and objects become
// Null, Number, string, Array and Dictionary; nesting deeper than
// kMaxJsonDepth is refused before parsing. Writing: the same kinds back, in
// compact form with the dictionary's key order; any other kind (data, dates,
// objects) cannot be written.
//
// Thread safety: stateless; any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace fnd {

inline constexpr int kMaxJsonDepth = 32;

// The value a JSON text holds; nullopt with the reason in `why`.
std::optional<Value> valueFromJson(const std::string& json, std::string* why);
// The dictionary a JSON object text holds; nullopt (with `why`) for anything
// else.
std::optional<Dictionary> dictionaryFromJson(const std::string& json, std::string* why);
// Appends the JSON text of `value` to `out`; false (with `why`) when it
// holds a kind JSON cannot carry.
bool appendJson(std::string& out, const Value& value, std::string* why);

}  // namespace fnd

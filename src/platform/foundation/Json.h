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

#include <string>

#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

namespace korv::foundation {

inline constexpr int kMaxJsonDepth = 32;

// The value a JSON text holds, or why it holds none.
korv::Result<Value> valueFromJson(const std::string& json);
// The dictionary a JSON object text holds; a failure for anything else.
korv::Result<Dictionary> dictionaryFromJson(const std::string& json);
// Appends the JSON text of `value` to `out`; a failure when it holds a kind
// JSON cannot carry (`out` then holds a partial text).
korv::Result<void> appendJson(std::string& out, const Value& value);

}  // namespace korv::foundation

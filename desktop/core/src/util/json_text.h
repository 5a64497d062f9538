#pragma once
// Shared wording for JSON values in error texts, and JSON text that never throws.
//
// Threading: pure functions, safe from any thread.

#include <string>

#include "util/json.h"

namespace vesk_lib::json_text {

// Compact JSON text; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string dump_compact(const Json& value);

// The found value as error texts name it: "null", "boolean `true`",
// "integer `5`", "floating point `12.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);

}  // namespace vesk_lib::json_text

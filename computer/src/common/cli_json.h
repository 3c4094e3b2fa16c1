// JSON values as plain command-line text, printed the way a browser script prints values, so
// that a value becomes the same text everywhere (command checks, element tokens, helper
// command lines).
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "orv/json.h"

namespace orv::computer {

// absent "undefined", null "null", booleans, numbers (format_number_arg of the value as a
// double), strings unchanged, arrays their elements' texts joined by "," (null elements
// empty), objects "[object Object]".
[[nodiscard]] std::string json_to_cli_arg(const Json* value);
[[nodiscard]] inline std::string json_to_cli_arg(const Json& value) { return json_to_cli_arg(&value); }

// NaN, Infinity, -Infinity; whole numbers below 1e21 in magnitude as all their decimal digits
// (negative zero "0"); any other number in the shortest round-trip form, plain notation.
[[nodiscard]] std::string format_number_arg(double value);

}  // namespace orv::computer

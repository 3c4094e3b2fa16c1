// Small text helpers of the desktop engines: Unicode white-space trimming, and JSON values as
// the command-line text a helper receives (the way a browser script prints values, so that a
// value always becomes the same text everywhere).
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "orv/json.h"

namespace orv::computer::engine {

// Texts both desktop engines answer with.
inline constexpr std::string_view kMissingComponentText =
    "The computer-control component is missing from this install. Reinstall Orvanta.";
inline constexpr std::string_view kNotRunningText = "Computer control isn't running.";

// Unicode White_Space at either end (or the end only) removed.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text);

// absent "undefined", null "null", booleans, numbers by format_number_arg, strings as they are,
// arrays joined with "," (null elements empty), objects "[object Object]".
[[nodiscard]] std::string json_to_cli_arg(const Json* value);
[[nodiscard]] inline std::string json_to_cli_arg(const Json& value) { return json_to_cli_arg(&value); }

// "NaN", "Infinity", "-Infinity"; whole numbers below 1e21 in magnitude with all their digits;
// anything else in the shortest decimal form that reads back the same, never with an exponent.
[[nodiscard]] std::string format_number_arg(double value);

}  // namespace orv::computer::engine

// Small text helpers of the desktop engines: Unicode white-space trimming and the texts both
// engines answer with. JSON values as command-line text come from cli_json.h.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "cli_json.h"

namespace orv::computer::engine {

using orv::computer::format_number_arg;
using orv::computer::json_to_cli_arg;

// Texts both desktop engines answer with.
inline constexpr std::string_view kMissingComponentText =
    "The computer-control component is missing from this install. Reinstall Orvanta.";
inline constexpr std::string_view kNotRunningText = "Computer control isn't running.";

// Unicode White_Space at either end (or the end only) removed.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text);

}  // namespace orv::computer::engine

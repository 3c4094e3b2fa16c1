// Small text helpers of the desktop engines: the texts both engines answer with, and the shared
// helpers they use (JSON values as command-line text, Unicode white-space trimming).
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "common/cli_json.h"
#include "orv/unicode_text.h"

namespace orv::computer::engine {

using orv::computer::format_number_arg;
using orv::computer::json_to_cli_arg;

// Texts both desktop engines answer with.
inline constexpr std::string_view kMissingComponentText =
    "The computer-control component is missing from this install. Reinstall Orvanta.";
inline constexpr std::string_view kNotRunningText = "Computer control isn't running.";
using orv::trim_white_space;
using orv::trim_white_space_end;

}  // namespace orv::computer::engine

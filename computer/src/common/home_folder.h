// The person's home folder, and a working folder given as text with "~" for it (what the
// terminal runs a command in, and what the floor judges the command's paths against).
// Thread-safety: safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orv {

// The person's home folder ($HOME, else the account's), or "." when it can't be found.
[[nodiscard]] std::filesystem::path home_folder();

// The working folder: home for an absent or blank cwd, "~" and "~/..." expanded, anything
// else as trimmed.
[[nodiscard]] std::filesystem::path expand_home(const std::optional<std::string>& cwd, const std::filesystem::path& home);

}  // namespace orv

// Private temporary folders for helper sockets, screenshots and clipboard images.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orv {

// Creates <tmp>/<prefix><pid>-<counter>-<nanos> with mode 0700 (missing parents are not made).
// counter is process-wide from 0; nanos is the sub-second part of the wall clock.
[[nodiscard]] std::expected<std::filesystem::path, std::string> unique_temp_path(std::string_view prefix);
// The same, inside the given folder instead of the system's temporary folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> unique_temp_path_in(const std::filesystem::path& base,
                                                                                  std::string_view prefix);

// Removes a folder and everything in it, ignoring errors.
void remove_tree_quietly(const std::filesystem::path& path);

}  // namespace orv

// Reading a whole file with a size limit, so that a file larger than expected (a picture a
// helper wrote, a kernel table) never costs more memory than the caller allows.
// Thread-safety: safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace orv {

// The whole file, or none when it can't be opened or read or holds more than limit bytes.
[[nodiscard]] std::optional<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t limit);

}  // namespace orv

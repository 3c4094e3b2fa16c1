// The application's folders on a freedesktop.org system: the base directories of this user
// (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, or their defaults below HOME), each named
// after the bundle identifier, and the program's own folder for resources.
// Thread-safety: pure apart from reading the environment and /proc/self/exe.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/types.h"

namespace orv::platform {

// name: "config", "data", "logs" (below the state folder), "home" or "resources". The
// identifier is needed for the first three.
[[nodiscard]] Result<std::filesystem::path> xdg_folder(std::string_view name, std::string_view identifier);

}  // namespace orv::platform

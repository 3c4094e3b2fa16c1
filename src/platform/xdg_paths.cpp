/*
 * Maps a folder name to a path. "home" and "resources" come straight from HOME and /proc/self/exe.
 * The other names join an XDG base variable, or its default below HOME, with the identifier.
 */
#include "platform/xdg_paths.h"

#include <cstdlib>
#include <optional>

namespace orv::platform {

Result<std::filesystem::path> xdg_folder(std::string_view name, std::string_view identifier) {
  auto env = [](const char* var) -> std::optional<std::filesystem::path> {
    const char* v = std::getenv(var);
    // A variable that is unset, empty or relative counts as absent, so the default below HOME is
    // used.
    if (v == nullptr || *v != '/') return std::nullopt;
    return std::filesystem::path(v);
  };
  auto home = env("HOME");
  if (name == "home") {
    if (!home) return fail("no home folder");
    return *home;
  }
  if (name == "resources") {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the program's folder: " + ec.message());
    return exe.parent_path();
  }
  if (identifier.empty()) return fail("the application has no identifier yet");
  auto base = [&](const char* var, const char* fallback) -> Result<std::filesystem::path> {
    if (auto v = env(var)) return *v / identifier;
    if (!home) return fail("no home folder");
    return *home / fallback / identifier;
  };
  if (name == "config") return base("XDG_CONFIG_HOME", ".config");
  if (name == "data") return base("XDG_DATA_HOME", ".local/share");
  // Any name other than home, resources, config and data ends here and gives the logs folder below
  // the state folder. For example, with HOME=/home/u and no XDG_STATE_HOME, it gives
  // /home/u/.local/state/<identifier>/logs.
  auto state = base("XDG_STATE_HOME", ".local/state");
  if (!state) return state;
  return *state / "logs";
}

}  // namespace orv::platform

/*
 * Finds the person's home folder and turns a working-folder text with a leading tilde into a path
 * under it. expand_home takes the home as a parameter, so it does no lookup of its own.
 */
#include "common/home_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "orv/unicode_text.h"

namespace orv {

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return ".";
}

std::filesystem::path expand_home(const std::optional<std::string>& cwd, const std::filesystem::path& home) {
  std::string_view text = cwd ? trim_white_space(*cwd) : std::string_view();
  if (text.empty() || text == "~") return home;
  // Both separators count, and substr(1) keeps the separator: with home "/u", "~/src" becomes "/u"
  // + "/src" = "/u/src".
  if (text.starts_with("~/") || text.starts_with("~\\")) return home.string() + std::string(text.substr(1));
  return std::string(text);
}

}  // namespace orv

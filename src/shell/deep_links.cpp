#include "shell/deep_links.h"

#include "orv/unicode_text.h"
#include "shell/app_url.h"
#include "shell/app_windows.h"
#include "shell/shell.h"

namespace orv::app {

namespace {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> sanitize_app_path(std::string_view path) {
  if (path.empty() || path.size() > kAppPathMaxBytes) return std::nullopt;
  if (path[0] != '/' || path.starts_with("//")) return std::nullopt;
  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  if (has_control_character(path)) return std::nullopt;
  return std::string(path);
}

void navigate_main_window(platform::App& app, std::string_view path) {
  load_main_window(app, join_app_url(app.state<Shell>()->app_url, path).href());
}

}  // namespace orv::app

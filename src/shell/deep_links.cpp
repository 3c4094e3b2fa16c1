/*
 * Turns deep links into checked app paths and shows them in the main window. start_deep_links
 * registers on_deep_link for links that come later and picks the start page from the launch links.
 * Both paths go through deep_link_path, and navigate_main_window joins the result with the Shell
 * state's app URL.
 */
#include "shell/deep_links.h"

#include "orv/app/context.h"
#include "orv/json.h"
#include "orv/log.h"
#include "orv/unicode_text.h"
#include "orv/url.h"
#include "shell/app_url.h"
#include "shell/app_windows.h"
#include "shell/log_targets.h"
#include "shell/shell.h"

namespace orv::app {

namespace {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // The loop has no increment of its own and relies on next_code_point moving i past each code
    // point it reads.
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

std::optional<std::string> deep_link_path(std::string_view link) {
  auto url = Url::parse(link);
  if (!url || url->scheme() != kDeepLinkScheme || url->host() != kDeepLinkHost) return std::nullopt;
  // With no "path" pair the default path is used; with several, only the first counts.
  std::string candidate(kDeepLinkDefaultPath);
  for (auto& [key, value] : url->query_pairs())
    if (key == "path") {
      candidate = std::move(value);
      break;
    }
  return sanitize_app_path(candidate);
}

std::optional<std::string> first_deep_link_path(const std::vector<std::string>& links) {
  if (links.empty()) return std::nullopt;
  return deep_link_path(links.front());
}

void on_deep_link(platform::App& app, const std::string& payload) {
  if (payload.size() > kDeepLinkPayloadMaxBytes) return;
  auto links = parse_json(payload, {.max_depth = 2});
  if (!links || !links->is_array()) return;
  // One element that isn't a URL string drops the whole delivery silently, even when the first
  // link is a valid open link.
  for (const auto& link : *links)
    if (!link.is_string() || !Url::parse(link.get_ref<const std::string&>())) return;
  // An empty array passes the loop above and is dropped here without a log.
  if (links->empty()) return;
  if (auto path = deep_link_path(links->front().get_ref<const std::string&>())) {
    navigate_main_window(app, *path);
    return;
  }
  // Reached when the first link has another scheme or host, or a path that sanitize_app_path
  // refuses.
  log_warn(kLogApp, "ignored a link that isn't an orvanta://open link");
}

std::string start_deep_links(platform::App& app) {
  auto& deep_links = app.deep_links();
  deep_links.on_new_urls([&app](const std::string& payload) { on_deep_link(app, payload); });
  const Url& app_url = app.state<Shell>()->app_url;
  auto launch = deep_links.launch_urls();
  // No launch links, or a refused first one, leave the window at the app URL itself.
  auto path = launch ? first_deep_link_path(*launch) : std::nullopt;
  return path ? join_app_url(app_url, *path).href() : app_url.href();
}

}  // namespace orv::app

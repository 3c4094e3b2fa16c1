/*
 * Fills the bridge template's placeholders for one window and sets up its web-view plan: the
 * script is added to the init scripts and four callbacks are set. Three of the callbacks hold a
 * copy of one HandlerContext; the download callback holds the App by reference.
 */
#include "shell/webview_config.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop_bridge_js.h"
#include "orv/app/context.h"
#include "shell/downloads.h"
#include "shell/navigation.h"
#include "shell/shell.h"

namespace orv::app {

namespace {

// The text as the inside of a double-quoted JS string literal: a JSON string without its quotes.
std::string js_string_content(std::string_view text) {
  // The dump uses no indentation, keeps non-ASCII as UTF-8 and replaces invalid UTF-8 instead of
  // throwing. Quotes, backslashes and control characters come out escaped, so a"b gives a\"b.
  std::string json = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A dumped string always has at least its two quotes, so an empty text gives an empty result.
  return json.substr(1, json.size() - 2);
}

}  // namespace

std::string desktop_bridge_script(const Url& app_url, std::string_view label) {
  const std::array<std::pair<std::string_view, std::string>, 4> fills = {{
      {"__APP_ORIGIN__", js_string_content(app_url.origin())},
      {"__PLATFORM__", js_string_content(kBridgePlatform)},
      {"__WINDOW__", label == kQuickAskWindow ? std::string(kQuickAskWindow) : std::string()},
      {"__GLOBAL_API__", js_string_content(kGlobalApiName)},
  }};
  // One pass over the template: a filled-in value is never searched for placeholders again.
  std::string_view rest = kDesktopBridgeTemplate;
  std::string out;
  out.reserve(rest.size() + 64);
  while (!rest.empty()) {
    // Text before a "__" is copied as it is. A "__" that starts no placeholder is copied and
    // skipped, so a__b comes out unchanged.
    std::size_t at = rest.find("__");
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    rest.remove_prefix(at);
    bool filled = false;
    for (const auto& [placeholder, value] : fills)
      if (rest.starts_with(placeholder)) {
        out += value;
        rest.remove_prefix(placeholder.size());
        filled = true;
        break;
      }
    if (!filled) {
      out += "__";
      rest.remove_prefix(2);
    }
  }
  out.append(rest);
  return out;
}

// This reads the app URL from Shell, so Shell must already be in the state store.
void configure_webview(platform::App& app, platform::WindowSpec& plan, WindowKind kind, const std::string& label) {
  const Url& app_url = app.state<Shell>()->app_url;
  plan.webview.init_scripts.push_back(desktop_bridge_script(app_url, label));
  HandlerContext context{&app, label, AppOrigin::of(app_url), kind};
  plan.webview.on_navigation = [context](const platform::NavigationRequest& request) {
    return on_navigation(context, request);
  };
  plan.webview.on_response = [context](const std::string& url, bool top_frame) {
    return on_response(context, url, top_frame);
  };
  plan.webview.on_download = [&app](const platform::DownloadEvent& event) { return on_download(app, event); };
  plan.webview.on_new_window = [context](const std::string& url, const platform::NewWindowFeatures& features) {
    return on_new_window(context, url, features);
  };
}

}  // namespace orv::app

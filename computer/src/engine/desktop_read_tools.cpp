// The dispatcher of the agent-desktop engine's tools, and the tools that only read the desktop.
#include "engine/desktop_read_tools.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/desktop_apps.h"
#include "engine/desktop_focus.h"
#include "engine/desktop_input_tools.h"
#include "engine/desktop_listings.h"
#include "engine/desktop_typing.h"
#include "engine/window_state.h"
#include "engine/engine_text.h"
#include "orv/unicode_text.h"

namespace orv::computer::engine {
namespace {

constexpr std::string_view kScreenNotCapturedText =
    "The screen couldn't be captured. Screen Recording permission may be off.";

std::string join_lines(const std::vector<std::string>& lines, std::string_view separator = "\n") {
  return fmt::format("{}", fmt::join(lines, separator));
}

// NaN and infinities become null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

std::string optional_text(const std::optional<Json>& v, std::string_view absent) {
  return v ? json_to_cli_arg(*v) : std::string(absent);
}

}  // namespace

// An unknown tool gives an error output, not an unexpected. The only unexpected comes from a
// hotkey whose keys member is not an array.
std::expected<ToolOutput, std::string> dispatch_desktop_tool(AgentDesktopEngine& engine, std::string_view tool,
                                                             const Json& args, const StepOptions& options,
                                                             std::stop_token cancel) {
  if (tool == "click") return click_tool(engine, args, cancel);
  if (tool == "hotkey") {
    const Json* keys = json_object_get(args, "keys");
    if (keys == nullptr || !keys->is_array()) return std::unexpected(std::string("args.keys is not iterable"));
    return press_keys(engine, std::vector<Json>(keys->begin(), keys->end()), args, cancel);
  }
  if (tool == "press_key") {
    const Json* key = json_object_get(args, "key");
    // A missing key becomes JSON null, which press_keys refuses with kPressNeedsKeyText.
    return press_keys(engine, {key != nullptr ? *key : Json(nullptr)}, args, cancel);
  }
  if (tool == "scroll") return scroll_tool(engine, args, cancel);
  if (tool == "list_apps") return list_apps_tool(engine, cancel);
  if (tool == "type_text") return type_text(engine, args, options.expected_focus, cancel);
  if (tool == "launch_app") return launch_app(engine, args, cancel);
  if (tool == "list_windows") return list_windows_tool(engine, args, cancel);
  if (tool == "clipboard_read") return clipboard_read(engine, cancel);
  if (tool == "get_screen_size") return get_screen_size(engine, cancel);
  if (tool == "clipboard_write") return clipboard_write(engine, args, cancel);
  if (tool == "get_window_state") return get_window_state(engine, args, cancel);
  if (tool == "get_desktop_state") return get_desktop_state(engine, args, cancel);
  if (tool == "get_recording_state") return get_recording_state();
  if (tool == "get_focused_element") return get_focused_element(engine, args, cancel);
  return error_output(fmt::format("{} isn't available on this computer.", tool));
}

// Reports recording as off without asking the helper.
ToolOutput get_recording_state() {
  ToolOutput out = text_output("Recording is off.");
  out.structured = Json{{"enabled", false}};
  return out;
}

ToolOutput list_apps_tool(AgentDesktopEngine& engine, std::stop_token cancel) {
  Envelope reply = engine.run_desktop_command({"list-apps"}, cancel);
  if (!envelope_succeeded(reply)) return failed_reply(reply);
  const Json* listed = json_object_get(reply.data, "apps");
  Json apps = listed != nullptr && listed->is_array() ? *listed : Json::array();

  // The frontmost app: the pid of the first focused window (which may have none).
  std::optional<Json> frontmost_pid;
  // If the window listing fails, there is no frontmost pid. Then only apps that have no pid are
  // marked frontmost.
  if (auto windows = list_windows(engine, WindowAppHint::none(), cancel)) {
    for (const auto& w : *windows) {
      if (!w.is_focused) continue;
      frontmost_pid = w.pid;
      break;
    }
  }
  const Json* front = frontmost_pid ? &*frontmost_pid : nullptr;

  Json kept = Json::array();
  std::vector<std::string> names;
  for (Json& app : apps) {
    if (app.is_object()) {
      const Json* presentation = json_object_get(app, "presentation");
      // Background apps are dropped from both the text and the structured list.
      if (presentation != nullptr && *presentation == Json("background")) continue;
      const Json* pid = json_object_get(app, "pid");
      // An app without a pid is frontmost only when the focus has no pid either.
      app["frontmost"] = pid == nullptr ? front == nullptr : json_numbers_equal(pid, front);
    }
    // Entries that are not objects are kept as they are, and their name comes from converting a
    // null pointer.
    names.push_back(json_to_cli_arg(json_object_get(app, "name")));
    kept.push_back(std::move(app));
  }
  ToolOutput out = text_output(join_lines(names, ", "));
  out.structured = Json{{"apps", std::move(kept)}};
  return out;
}

// Only a non-empty string app becomes the retry name. The filter, however, comes from any truthy
// app, lower-cased, so "Mail" filters on "mail".
ToolOutput list_windows_tool(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel) {
  const Json* app = json_object_get(args, "app");
  std::optional<std::string> name;
  if (app != nullptr && app->is_string() && !app->get_ref<const std::string&>().empty()) name = app->get<std::string>();
  const Json* pid = json_object_get(args, "pid");
  auto windows = list_windows(engine, WindowAppHint::name_else_pid(name, pid ? std::optional(*pid) : std::nullopt),
                              cancel);
  if (!windows) return failed_reply(windows.error());

  std::optional<std::string> filter;
  if (json_truthy(app)) filter = unicode_lower(json_to_cli_arg(app));
  // The full size is passed as count, so z_index values stay relative to the whole listing even
  // after filtering.
  Json rendered = render_window_list(*windows, args, filter, windows->size());
  std::vector<std::string> lines;
  for (const Json& w : rendered) {
    const Json* title = json_object_get(w, "title");
    // Each line reads as app: title (pid, window), for example "Editor: Notes (pid 7, window 42)".
    // A missing title leaves that part empty.
    lines.push_back(fmt::format("{}: {} (pid {}, window {})", json_to_cli_arg(json_object_get(w, "app_name")),
                                title ? json_to_cli_arg(title) : std::string(),
                                json_to_cli_arg(json_object_get(w, "pid")),
                                json_to_cli_arg(json_object_get(w, "window_id"))));
  }
  ToolOutput out = text_output(join_lines(lines));
  out.structured = Json{{"windows", std::move(rendered)}};
  return out;
}

ToolOutput get_screen_size(AgentDesktopEngine& engine, std::stop_token cancel) {
  DisplayListing displays = list_desktop_displays(engine, cancel);
  if (!envelope_succeeded(displays.reply)) return failed_reply(displays.reply);
  // If the reply succeeded but there are no primary bounds, the result is literal undefined text
  // and an empty structured object, not an error.
  if (!displays.primary_bounds) {
    ToolOutput out = text_output("undefinedxundefined");
    out.structured = Json::object();
    return out;
  }
  const Rect& r = *displays.primary_bounds;
  ToolOutput out = text_output(fmt::format("{}x{}", format_number_arg(r.width), format_number_arg(r.height)));
  out.structured = Json{{"width", finite_or_null(r.width)}, {"height", finite_or_null(r.height)}};
  return out;
}

ToolOutput get_desktop_state(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel) {
  DisplayListing displays = list_desktop_displays(engine, cancel);
  // If there are no primary bounds, the display reply's error text is returned even when that
  // reply succeeded.
  if (!envelope_succeeded(displays.reply) || !displays.primary_bounds) return failed_reply(displays.reply);

  double largest = json_number_arg(json_object_get(args, "max_image_dimension"));
  // 0 and NaN give 1280. Other unusable values, such as negative numbers or values above 1280, are
  // replaced inside capture_screenshot.
  if (largest == 0 || std::isnan(largest)) largest = kLargestPictureSide;
  auto picture = capture_screenshot(engine, {"--screen", "0"}, "screen", *displays.primary_bounds, largest, cancel);
  if (!picture) return error_output(std::string(kScreenNotCapturedText));

  // These are the fitted picture's sizes, not the display's.
  Json structured = {{"width", picture->width.value_or(0)}, {"height", picture->height.value_or(0)}};
  Json windows_json = Json::array();
  std::string text;
  // The windows are listed after the picture. A failed listing does not fail the tool: the text
  // explains it, windows_unavailable is set, and windows stays an empty array.
  auto windows = list_windows(engine, WindowAppHint::none(), cancel);
  if (windows) {
    std::vector<std::string> lines;
    for (const auto& w : *windows) {
      // Only visible windows go into the text and the structured list.
      if (!w.visible) continue;
      lines.push_back(fmt::format("{}: {}", optional_text(w.app_name, "undefined"), optional_text(w.title, "")));
      Json entry = Json::object();
      if (w.pid) entry["pid"] = *w.pid;
      entry["window_id"] = trailing_number(w.id);
      if (w.app_name) entry["app_name"] = *w.app_name;
      if (w.title) entry["title"] = *w.title;
      windows_json.push_back(std::move(entry));
    }
    text = join_lines(lines);
  } else {
    text = fmt::format(
        "(The picture is current, but the list of open windows couldn't be read: {}. Ask for the windows again in a "
        "moment.)",
        error_message_or_default(windows.error().error));
    structured["windows_unavailable"] = true;
  }
  structured["windows"] = std::move(windows_json);
  ToolOutput out = text_output(std::move(text));
  out.image = std::move(picture);
  out.structured = std::move(structured);
  return out;
}

ToolOutput get_focused_element(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel) {
  auto focused = find_focused_element(engine, args, cancel);
  if (!focused) return error_output(focused.error());
  // For example, role "button", name "OK" and app "Editor" give: button "OK" in Editor.
  ToolOutput out = text_output(fmt::format("{} \"{}\" in {}", focused->role, focused->name, focused->app_name));
  out.structured = window_fingerprint(*focused);
  return out;
}

}  // namespace orv::computer::engine

// Opening apps, and reading and writing the clipboard.
#include "engine/desktop_apps.h"

#include <fmt/format.h>

#include "engine/desktop_listings.h"
#include "engine/engine_text.h"
#include "orv/unicode_text.h"

namespace orv::computer::engine {
namespace {

// A bundle_id key that is present wins even when it is null: then the text is empty and name is
// never read. Otherwise a non-null name is used, and with neither the result is empty.
std::string launch_app_text(const Json& args) {
  if (const Json* bundle = json_object_get(args, "bundle_id")) return bundle->is_null() ? "" : json_to_cli_arg(bundle);
  const Json* name = json_object_get(args, "name");
  if (name != nullptr && !name->is_null()) return json_to_cli_arg(name);
  return "";
}

// Returns a pointer into object, so it is only usable while object lives. A member that is present
// but not a number counts as absent.
const Json* number_member(const Json& object, std::string_view key) {
  const Json* v = json_object_get(object, key);
  return v != nullptr && v->is_number() ? v : nullptr;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* v = json_object_get(object, key);
  return v != nullptr && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

}  // namespace

// The helper runs "launch" headed and activating, with a 35 s limit. A window with a truthy id in
// the reply is used directly. Otherwise the windows are listed by app name and the first visible
// one that matches is chosen. Failing to find a window never turns the step into a failure.
ToolOutput launch_app(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel) {
  std::string app = launch_app_text(args);
  // The app is a positional argument: a leading "-" would make it one of the helper's options.
  if (app.starts_with('-')) return error_output(std::string(kAppLooksLikeOptionText));
  // With no runner there is nothing to launch, so the result is a NO_ANSWER failure carrying the
  // missing-component text.
  if (!engine.runner()) return failed_reply(make_no_answer_error(std::string(kMissingComponentText)));

  Envelope reply = engine.runner()->run(
      DesktopCliRequest{{"--headed", "launch", app, "--activate"}, std::nullopt, kLaunchTimeout, cancel});
  if (!envelope_succeeded(reply)) return failed_reply(reply);
  const Json* pid = number_member(reply.data, "pid");
  std::string opened = fmt::format("Opened {}.", app);

  const Json* window = json_object_get(reply.data, "window");
  if (window != nullptr && json_truthy(json_object_get(*window, "id"))) {
    Json structured = Json::object();
    if (pid != nullptr) structured["pid"] = *pid;
    // The id goes through its argument text, so a string id and a numeric id give the same
    // window_id.
    structured["window_id"] = trailing_number(json_to_cli_arg(json_object_get(*window, "id")));
    if (const Json* title = json_object_get(*window, "title")) structured["title"] = *title;
    ToolOutput out = text_output(std::move(opened));
    out.structured = std::move(structured);
    return out;
  }

  // The name the helper reports for the app narrows the listing better than the caller's name,
  // which is only the fallback.
  std::optional<std::string> hint = text_member(reply.data, "app");
  if (!hint) hint = text_member(args, "name");
  auto windows = list_windows(engine, WindowAppHint::by_name(hint), cancel);
  Json structured = Json::object();
  if (pid != nullptr) structured["pid"] = *pid;
  // error_message_or_default strips trailing full stops, so the reason fits inside the
  // parentheses. Any pid from the reply is still returned.
  if (!windows) {
    ToolOutput out = text_output(fmt::format(
        "Opened {}. Its window couldn't be listed just now ({}): ask for the windows again in a moment.", app,
        error_message_or_default(windows.error().error)));
    out.structured = std::move(structured);
    return out;
  }
  std::string app_lower = unicode_lower(app);
  for (const auto& w : *windows) {
    if (!w.visible) continue;
    // A known pid is matched by numeric equality. Without one, app names are compared
    // case-insensitively against the requested text, which may be a bundle id that never matches.
    bool match = pid != nullptr ? json_numbers_equal(w.pid ? &*w.pid : nullptr, pid)
                                : unicode_lower(json_to_cli_arg(w.app_name ? &*w.app_name : nullptr)) == app_lower;
    if (!match) continue;
    // The reply's pid takes precedence over the window's. The break keeps the first match.
    if (pid == nullptr && w.pid) structured["pid"] = *w.pid;
    structured["window_id"] = trailing_number(w.id);
    if (w.title) structured["title"] = *w.title;
    break;
  }
  ToolOutput out = text_output(std::move(opened));
  out.structured = std::move(structured);
  return out;
}

ToolOutput clipboard_read(AgentDesktopEngine& engine, std::stop_token cancel) {
  // A text member that is missing or not a string reads as an empty clipboard, not as a failure.
  Envelope reply = engine.run_desktop_command(clipboard_command({"clipboard-get"}), cancel);
  if (!envelope_succeeded(reply)) return failed_reply(reply);
  std::string text = text_member(reply.data, "text").value_or("");
  ToolOutput out = text_output(text);
  out.structured = Json{{"text", std::move(text)}};
  return out;
}

ToolOutput clipboard_write(AgentDesktopEngine& engine, const Json& args, std::stop_token cancel) {
  // The text goes on standard input, never as an argument. A missing text empties the clipboard,
  // and clipboard_command adds the default 25 s limit.
  Envelope reply = engine.run_desktop_command_with_input(clipboard_command({"clipboard-set", "--stdin"}),
                                                          arg_text_or(args, "text", ""), cancel);
  if (!envelope_succeeded(reply)) return failed_reply(reply);
  return text_output("Copied.");
}

}  // namespace orv::computer::engine

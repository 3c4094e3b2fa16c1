// Listings of the Mac's apps, windows and displays, and the window objects the service reads.
#include "engine/desktop_listings.h"

#include "engine/engine_text.h"
#include "orv/unicode_text.h"

namespace orv::computer::engine {

// A member that is present but null is still converted by json_to_cli_arg, and the fallback is not
// used.
std::string arg_text_or(const Json& args, std::string_view key, std::string_view fallback) {
  const Json* v = json_object_get(args, key);
  return v == nullptr ? std::string(fallback) : json_to_cli_arg(v);
}

// Both values are compared as double, so 1 and 1.0 are equal.
bool json_numbers_equal(const Json* a, const Json* b) {
  return a != nullptr && b != nullptr && a->is_number() && b->is_number() && a->get<double>() == b->get<double>();
}

// The unfiltered listing is always tried first. The hint is consulted only after it fails, which
// may cost one "list-apps" run and a second listing. The retry's own error is never returned.
std::expected<std::vector<WindowInfo>, Envelope> list_windows(const AgentDesktopEngine& engine,
                                                              const WindowAppHint& hint, std::stop_token cancel) {
  Envelope first =
      engine.run_desktop_command({"list-windows", "--timeout-ms", std::string(kListTimeoutMs)}, cancel);
  if (envelope_succeeded(first)) return parse_window_list(first.data);

  std::optional<std::string> name;
  const Json* pid = hint.pid ? &*hint.pid : nullptr;
  switch (hint.kind) {
    case WindowAppHint::Kind::None: break;
    case WindowAppHint::Kind::Name: name = hint.name; break;
    case WindowAppHint::Kind::Pid: name = list_desktop_apps(engine, pid, cancel); break;
    case WindowAppHint::Kind::NameElsePid:
      // A name that is present, even an empty one, is kept. The empty check below then stops the
      // retry, so an empty name never falls back to the pid.
      name = hint.name ? hint.name : list_desktop_apps(engine, pid, cancel);
      break;
  }
  // There is no retry without a usable name, and the first reply's error is returned.
  if (!name || name->empty()) return std::unexpected(std::move(first));
  Envelope retry =
      engine.run_desktop_command({"list-windows", "--app", *name, "--timeout-ms", std::string(kListTimeoutMs)}, cancel);
  if (envelope_succeeded(retry)) return parse_window_list(retry.data);
  return std::unexpected(std::move(first));
}

// The first app with a numeric pid equal to the argument wins. Entries that are not objects, or
// whose pid is missing or not a number, are skipped.
std::optional<std::string> list_desktop_apps(const AgentDesktopEngine& engine, const Json* pid,
                                             std::stop_token cancel) {
  if (pid == nullptr || !pid->is_number()) return std::nullopt;
  Envelope reply = engine.run_desktop_command({"list-apps"}, cancel);
  const Json* apps = reply.data.is_object() ? json_object_get(reply.data, "apps") : nullptr;
  if (apps == nullptr || !apps->is_array()) return std::nullopt;
  for (const Json& app : *apps) {
    if (!app.is_object()) continue;
    const Json* app_pid = json_object_get(app, "pid");
    if (app_pid == nullptr || !app_pid->is_number()) continue;
    if (json_numbers_equal(app_pid, pid)) return json_to_cli_arg(json_object_get(app, "name"));
  }
  return std::nullopt;
}

// The first non-empty display object with a truthy is_primary is taken. primary_found is set even
// when its bounds fail to parse. A reply whose data is not an array finds nothing but is still
// returned.
DisplayListing list_desktop_displays(const AgentDesktopEngine& engine, std::stop_token cancel) {
  DisplayListing out;
  out.reply = engine.run_desktop_command({"list-displays"}, cancel);
  if (out.reply.data.is_array()) {
    for (const Json& display : out.reply.data) {
      if (!display.is_object() || display.empty()) continue;
      const Json* primary = json_object_get(display, "is_primary");
      if (primary == nullptr || !json_truthy(primary)) continue;
      out.primary_found = true;
      out.primary_bounds = parse_bounds(json_object_get(display, "bounds"));
      break;
    }
  }
  return out;
}

Json render_window_list(const std::vector<WindowInfo>& windows, const Json& args,
                        const std::optional<std::string>& app_filter, std::size_t count) {
  Json out = Json::array();
  bool on_screen_only = json_truthy(json_object_get(args, "on_screen_only"));
  const Json* wanted_pid = json_object_get(args, "pid");
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const WindowInfo& w = windows[i];
    if (on_screen_only && !w.visible) continue;
    if (wanted_pid != nullptr && !json_numbers_equal(w.pid ? &*w.pid : nullptr, wanted_pid)) continue;
    // The app name is lower-cased and compared exactly with the filter. A window without an app
    // name is converted from a null pointer and compared as that text.
    if (app_filter && unicode_lower(json_to_cli_arg(w.app_name ? &*w.app_name : nullptr)) != *app_filter) continue;
    Json object = Json::object();
    if (w.pid) object["pid"] = *w.pid;
    object["window_id"] = trailing_number(w.id);
    if (w.app_name) object["app_name"] = *w.app_name;
    if (w.title) object["title"] = *w.title;
    object["is_on_screen"] = w.visible;
    object["layer"] = 0;
    // The index i counts over the full list, not the filtered one. For example, with count 3 the
    // unfocused windows at 0, 1 and 2 get 3, 2 and 1, while a focused window gets 4, above them
    // all.
    object["z_index"] = static_cast<std::uint64_t>(w.is_focused ? count + 1 : count - i);
    out.push_back(std::move(object));
  }
  return out;
}

const WindowInfo* find_entry_by_pid(const std::vector<WindowInfo>& windows, const Json& object) {
  const Json* pid = json_object_get(object, "pid");
  for (const WindowInfo& w : windows) {
    // Without a "pid" member, the first window that has no pid matches. With one, the first window
    // whose pid is numerically equal matches.
    if (pid == nullptr ? !w.pid.has_value() : json_numbers_equal(w.pid ? &*w.pid : nullptr, pid)) return &w;
  }
  return nullptr;
}

}  // namespace orv::computer::engine

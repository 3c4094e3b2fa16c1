// The field that has keyboard focus, and pictures of a window or of the screen.
#include "engine/desktop_focus.h"

#include <cmath>

#include "engine/desktop_listings.h"
#include "engine/engine_text.h"
#include "engine/step_helpers.h"
#include "orv/temp.h"

namespace orv::computer::engine {
namespace {

// An absent member or a JSON null gives empty text. Any other value, including a number or an
// object, is turned into command-line text by json_to_cli_arg and is not rejected.
std::string text_or_empty(const Json& object, std::string_view key) {
  const Json* v = json_object_get(object, key);
  return v == nullptr || v->is_null() ? std::string() : json_to_cli_arg(v);
}

// A member that is present but null comes back as a JSON null, so it stays different from an
// absent member, which gives none.
std::optional<Json> copy_of(const Json& object, std::string_view key) {
  const Json* v = json_object_get(object, key);
  return v == nullptr ? std::nullopt : std::optional<Json>(*v);
}

// The rules are tried in order. First, an explicit window_id is matched as "w-" followed by its
// text, so 42 looks for "w-42", and a miss gives null with no fallback. Next, a numeric pid picks
// that pid's focused window, or else its only window. Last, the first focused window of the whole
// list is used.
const WindowInfo* choose_focus_window(const std::vector<WindowInfo>& windows, const Json& args) {
  if (const Json* id = json_object_get(args, "window_id")) {
    std::string wanted = "w-" + json_to_cli_arg(id);
    for (const auto& w : windows) {
      if (w.id == wanted) return &w;
    }
    return nullptr;
  }
  const Json* pid = json_object_get(args, "pid");
  if (pid != nullptr && pid->is_number()) {
    const WindowInfo* only = nullptr;
    std::size_t count = 0;
    for (const auto& w : windows) {
      // A window without a pid never matches, because json_numbers_equal is false when either side
      // is null.
      if (!json_numbers_equal(w.pid ? &*w.pid : nullptr, pid)) continue;
      if (w.is_focused) return &w;
      only = &w;
      ++count;
    }
    // For example, pid 7 with two unfocused windows counts 2 and gives null, because it is unclear
    // which window is meant.
    return count == 1 ? only : nullptr;
  }
  for (const auto& w : windows) {
    if (w.is_focused) return &w;
  }
  return nullptr;
}

// The first app whose pid matches decides the result. If its bundle_id is absent, not a string or
// empty, the result is none, and later apps with the same pid are not looked at.
std::optional<std::string> bundle_id_of(const AgentDesktopEngine& engine, const Json& pid, std::stop_token cancel) {
  Envelope reply = engine.run_desktop_command({"list-apps"}, cancel);
  const Json* apps = reply.data.is_object() ? json_object_get(reply.data, "apps") : nullptr;
  if (apps == nullptr || !apps->is_array()) return std::nullopt;
  for (const Json& app : *apps) {
    if (!app.is_object() || !json_numbers_equal(json_object_get(app, "pid"), &pid)) continue;
    const Json* id = json_object_get(app, "bundle_id");
    if (id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// The pid goes into the hint so that a failed unfiltered listing can be retried for that app's
// name. Every failure along the way returns the same kFocusUnreadableText, so the caller cannot
// tell which step failed.
std::expected<FocusedElement, std::string> find_focused_element(const AgentDesktopEngine& engine, const Json& args,
                                                              std::stop_token cancel) {
  auto fail = [] { return std::unexpected(std::string(kFocusUnreadableText)); };
  std::optional<Json> pid_arg = copy_of(args, "pid");
  auto windows = list_windows(engine, WindowAppHint::by_pid(pid_arg), cancel);
  if (!windows) return fail();
  const WindowInfo* window = choose_focus_window(*windows, args);
  if (window == nullptr || window->id.empty()) return fail();

  // The limit is 2 so that a second focused element shows up. Exactly one match is required below,
  // so two matches count as ambiguous rather than being resolved by picking one.
  Envelope reply = engine.run_desktop_command({"find", "--window-id", window->id, "--state", "focused=true", "--limit",
                                               "2", "--timeout-ms", std::string(kListTimeoutMs), "--session", "orvanta"},
                                              cancel);
  if (!envelope_succeeded(reply)) return fail();
  const Json* truncated = json_object_get(reply.data, "truncated");
  // A truncated reply means the count of matches can't be trusted, so it fails even when exactly
  // one match came back.
  if (truncated != nullptr && *truncated == Json(true)) return fail();
  const Json* matches = json_object_get(reply.data, "matches");
  if (matches == nullptr || !matches->is_array() || matches->size() != 1) return fail();
  const Json& match = (*matches)[0];

  FocusedElement e;
  e.window_id = window->id;
  e.pid = window->pid;
  if (window->app_name) e.app_name = json_to_cli_arg(*window->app_name);
  if (window->title) e.window_title = json_to_cli_arg(*window->title);
  // A match that is not an object still gives an element, but it carries only the window's fields.
  if (match.is_object()) {
    e.role = text_or_empty(match, "role");
    e.name = text_or_empty(match, "name");
    e.description = text_or_empty(match, "description");
    e.ref_id = text_or_empty(match, "ref_id");
    // "type" is preferred, and "subrole" is read only when "type" is absent. A "type" that is
    // present but null is kept as null and does not fall through to the subrole.
    e.field_type = json_object_get(match, "type") != nullptr ? copy_of(match, "type") : copy_of(match, "subrole");
    e.native_id = copy_of(match, "native_id");
    e.bounds = copy_of(match, "bounds");
    if (const Json* states = json_object_get(match, "states"); states != nullptr && states->is_array()) {
      e.states = json_string_items(*states);
    }
  }
  // This costs another "list-apps" run and happens only for a numeric pid. If it finds nothing,
  // bundle_id is left empty and the element is still returned.
  if (e.pid && e.pid->is_number()) e.bundle_id = bundle_id_of(engine, *e.pid, cancel);
  return e;
}

std::optional<ToolImage> capture_screenshot(AgentDesktopEngine& engine, const std::vector<std::string>& target_args,
                                            const std::string& geometry_key, const Rect& bounds, double largest_side,
                                            std::stop_token cancel) {
  auto folder = unique_temp_path("orv-shot-");
  if (!folder) return std::nullopt;
  // The guard is declared right after the folder is made, so its destructor removes the folder on
  // each later return, including the failures and the successful return.
  struct RemoveFolder {
    std::filesystem::path path;
    ~RemoveFolder() { remove_tree_quietly(path); }
  } remove{*folder};

  std::filesystem::path file = *folder / "shot.png";
  std::vector<std::string> args{"screenshot"};
  args.insert(args.end(), target_args.begin(), target_args.end());
  // The output file goes last, after the caller's target arguments, for example screenshot
  // --screen 0 <folder>/shot.png.
  args.push_back(file.string());
  if (!envelope_succeeded(engine.run_desktop_command(std::move(args), cancel))) return std::nullopt;

  // Only finite values from 1 up to, but not including, 1280 are used, and they are truncated. For
  // example, 640.7 gives 640, while 0.5, NaN, negative values and 1280.5 all give 1280.
  std::uint32_t side = kLargestPictureSide;
  if (std::isfinite(largest_side) && largest_side >= 1 && largest_side < kLargestPictureSide) {
    side = static_cast<std::uint32_t>(largest_side);
  }
  // A step dropped while the job runs removes the folder at once; the job then fails or
  // finishes, and its result is dropped either way.
  auto picture = await_blocking_job<ToolImage>(
      engine.background(), [file, side]() -> std::optional<ToolImage> {
        auto fitted = fit_picture(file, side);
        if (!fitted) return std::nullopt;
        return std::move(*fitted);
      },
      cancel);
  // A missing or zero width or height gives none. This also keeps the division below from using a
  // zero picture width.
  if (!picture || picture->width.value_or(0) == 0 || picture->height.value_or(0) == 0) return std::nullopt;

  // The state mutex is held only for this map write and not during the helper run or the picture
  // job.
  std::lock_guard lock(engine.state().mutex);
  // The stored scale is the bounds width divided by the picture width, so bounds 2560 wide and a
  // picture 1280 wide give 2. Any earlier frame under the same key is replaced.
  engine.state().state.window_frames[geometry_key] = WindowFrame{bounds.x, bounds.y, bounds.width / *picture->width};
  return picture;
}

}  // namespace orv::computer::engine

// Working out what a desktop input step would act on, so that the guard can judge it and an
// earlier approval can be matched: from the last window read where it can, else from the
// engine (focused element, windows on screen, apps).
#include <cmath>
#include <limits>

#include "command/desktop_target.h"
#include "command/approvals.h"
#include "command/tool_table.h"
#include "relay/relay_state.h"
#include "orv/log.h"
#include "safety/guard.h"
#include "safety/keys.h"

namespace orv::computer {
namespace {

// A non-empty JSON string under key.
std::optional<std::string> text_of(const Json* object, std::string_view key) {
  // A null object yields nothing, so callers can pass the result of json_object_get, for example a
  // reply with no "focused" or "window" member, without checking it first.
  if (object == nullptr) return std::nullopt;
  const Json* v = json_object_get(*object, key);
  // An empty string counts as absent, so set_if never overwrites a field with empty text.
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// Only a present value replaces the field, so a later read that lacks a fact keeps what the
// element record or an earlier read already filled in.
void set_if(std::optional<std::string>& field, std::optional<std::string> value) {
  if (value) field = std::move(value);
}

std::optional<double> number_of(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A z_index counts only as a signed 64-bit integer written as one; anything else is 0.
std::int64_t z_of(const Json& entry) {
  const Json* z = json_object_get(entry, "z_index");
  if (z == nullptr) return 0;
  if (z->is_number_integer() && !z->is_number_unsigned()) return z->get<std::int64_t>();
  // A non-negative integer may be stored as unsigned. One that fits in int64 keeps its value; a
  // larger one, such as 2^63, becomes 0 instead of wrapping to a negative value.
  if (z->is_number_unsigned()) {
    auto u = z->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  return 0;
}

// The structured reply of a successful engine read, or nothing.
std::optional<Json> read(Engine& engine, std::string_view tool, const Json& args, std::stop_token cancel) {
  // An engine error, an output marked failed and a reply without structured content all give
  // nothing. The caller then skips whatever that read would have filled in.
  auto answer = engine.perform(tool, args, cancel);
  if (!answer || answer->failed || !answer->structured) return std::nullopt;
  return std::move(answer->structured);
}

// Decides whether the step acts on whatever has keyboard focus. Typing always does and a click
// never does. A key step does so only for Enter, space, a typing key or paste; with no key it does
// not.
bool focus_needed(Tool tool, const std::optional<std::string>& key) {
  if (tool == Tool::TypeText) return true;
  if (tool == Tool::Click || !key) return false;
  // Only the space comparison uses the normalized name; the safety predicates receive the key as
  // given.
  std::string normalized = safety::normalize_key_name(*key);
  return safety::is_enter_key(*key) || normalized == "spacebar" || normalized == "space" || safety::is_typing_key(*key) ||
         safety::is_paste_key(*key);
}

}  // namespace

// Fills the target in layers: facts from the arguments, then the element record or the focused
// element, then a window from list_windows with its app id from list_apps. A later layer may
// overwrite what an earlier one set.
std::optional<DesktopTarget> resolve_desktop_target(RelayShared& shared, const ToolCall& call, std::stop_token cancel) {
  // Tools whose table entry has no desktop target get nothing, and desktop_path then runs them
  // without asking the guard.
  if (!tool_spec(call.tool).desktop_target) return std::nullopt;
  const Json& args = *call.args();
  DesktopTarget out;
  safety::StepTarget& t = out.target;
  t.action = std::string(call.name());
  t.surface = safety::Surface::Desktop;

  if (call.tool == Tool::TypeText) {
    if (auto text = json_get_string(args, "text")) t.typing_presses_enter = safety::text_presses_enter(*text);
  } else if (call.tool == Tool::Click) {
    if (auto button = json_get_string(args, "button")) t.click_pastes = safety::click_pastes(*button);
  } else if (call.tool == Tool::PressKey) {
    if (auto k = json_get_string(args, "key")) t.key = *k;
  } else if (call.tool == Tool::Hotkey) {
    // Keys are joined with "+" and non-strings are skipped, so ["cmd", 3, "v"] becomes "cmd+v". An
    // array holding no strings gives an empty key, not a missing one.
    const Json* keys = json_object_get(args, "keys");
    if (keys != nullptr && keys->is_array()) {
      std::string joined;
      bool first = true;
      for (const auto& k : *keys) {
        if (!k.is_string()) continue;
        if (!first) joined += "+";
        joined += k.get<std::string>();
        first = false;
      }
      t.key = joined;
    }
  }

  // The element record's window id. When it is set, the window lookup below searches for that
  // exact id among all windows, not just those on screen.
  std::optional<Json> known_window_id;
  bool found = false;
  auto token = json_get_string(args, "element_token");
  if (token) {
    // A token the store does not know leaves found false, so x and y are used as the point
    // instead. The focus read is still skipped because a token was given.
    if (auto record = shared.elements.lookup(*token)) {
      found = true;
      t.elementKnown = true;
      t.role = record->role;
      // A record without a name falls back to its label.
      t.name = record->name ? record->name : record->label;
      t.fieldType = record->type;
      t.autocomplete = record->autocomplete;
      t.app = record->app_name;
      t.window = record->window_title;
      known_window_id = record->window_id;
    }
  }

  Engine& engine = *shared.engine;
  bool focus_read_done = false;
  // The focus is read only when no element token was given and the step acts on the focus. Only
  // pid and window_id are forwarded from the step's arguments.
  if (!token && focus_needed(call.tool, t.key)) {
    Json focus_args = Json::object();
    for (const char* k : {"pid", "window_id"})
      if (const Json* v = json_object_get(args, k)) focus_args[k] = *v;
    if (auto reply = read(engine, "get_focused_element", focus_args, cancel)) {
      const Json* focused = json_object_get(*reply, "focused");
      const Json* window = json_object_get(*reply, "window");
      // elementKnown depends only on whether the reply has a "focused" member. The name falls back
      // to the element's description.
      t.elementKnown = focused != nullptr;
      set_if(t.role, text_of(focused, "role"));
      set_if(t.fieldType, text_of(focused, "field_type"));
      auto name = text_of(focused, "name");
      set_if(t.name, name ? name : text_of(focused, "description"));
      set_if(t.app, text_of(window, "app_name"));
      set_if(t.appId, text_of(window, "bundle_id"));
      set_if(t.window, text_of(window, "title"));
      // The fingerprint goes to the engine as the step's expected focus. Because a successful read
      // sets focus_read_done, the app and window come from this reply and the window lookup is
      // skipped.
      out.focus_fingerprint = text_of(&*reply, "fingerprint");
      focus_read_done = true;
    }
  } else if (!found) {
    const Json* x = json_object_get(args, "x");
    const Json* y = json_object_get(args, "y");
    // The point is recorded only when both x and y are present, joined with a comma.
    if (x != nullptr && y != nullptr) t.point = to_compact(*x) + "," + to_compact(*y);
  }

  // This also runs when a focus read was wanted but failed, so a typing step still gets its window
  // from the list.
  if (!focus_read_done) {
    // The element's own window, or the window a click's point is in: the helper maps the point
    // into the window it names, whatever the pid.
    const Json* arg_window = json_object_get(args, "window_id");
    const Json* named_window = known_window_id ? &*known_window_id : call.tool == Tool::Click ? arg_window : nullptr;
    // Off-screen windows are listed only when a window is named, so that window can be found even
    // if it is not on screen.
    auto reply = read(engine, "list_windows", Json{{"on_screen_only", named_window == nullptr}}, cancel);
    if (reply) {
      // A never-destroyed empty array is used when the reply has no "windows" array, so the loops
      // below need no null checks and the reference stays valid even at exit.
      static const Json& kEmpty = *new Json(Json::array());  // never destroyed
      const Json* windows = json_object_get(*reply, "windows");
      if (windows == nullptr || !windows->is_array()) windows = &kEmpty;
      const Json* chosen = nullptr;
      // A named window is matched by id alone. If no window matches, chosen stays null and nothing
      // is taken from the list.
      if (named_window != nullptr) {
        auto want = number_of(named_window);
        for (const auto& w : *windows) {
          auto id = number_of(json_object_get(w, "window_id"));
          if (want && id && *id == *want) {
            chosen = &w;
            break;
          }
        }
      } else if (json_object_get(args, "pid") != nullptr) {
        auto pid = number_of(json_object_get(args, "pid"));
        std::optional<std::pair<bool, std::int64_t>> best;
        for (const auto& w : *windows) {
          auto wpid = number_of(json_object_get(w, "pid"));
          // A pid that is not a number matches no window, so chosen stays null.
          if (!pid || !wpid || *wpid != *pid) continue;
          bool match = arg_window == nullptr;
          if (!match) {
            auto a = number_of(arg_window);
            auto b = number_of(json_object_get(w, "window_id"));
            match = a && b && *a == *b;
          }
          std::pair<bool, std::int64_t> rank{match, z_of(w)};
          if (!best || rank >= *best) {
            best = rank;
            chosen = &w;
          }
        }
      } else {
        // With neither a named window nor a pid, the highest z_index wins and ties go to the later
        // entry. Non-object entries rank at z 0 and are dropped at the is_object check below.
        std::optional<std::int64_t> best;
        for (const auto& w : *windows) {
          std::int64_t z = w.is_object() ? z_of(w) : 0;
          if (!best || z >= *best) {
            best = z;
            chosen = &w;
          }
        }
        // Keys and typing with a window named but no pid: one helper acts in the window in
        // front, another may act in the window named, so the target names a window only when
        // the two are the same.
        if (chosen != nullptr && arg_window != nullptr) {
          auto a = number_of(arg_window);
          auto b = number_of(json_object_get(*chosen, "window_id"));
          if (!(a && b && *a == *b)) chosen = nullptr;
        }
      }
      if (chosen != nullptr && chosen->is_object()) {
        auto app = text_of(chosen, "app_name");
        // The chosen window's app replaces one already set only when the element record named this
        // window; otherwise it only fills an empty app.
        if (app && (!t.app || known_window_id)) t.app = app;
        set_if(t.window, text_of(chosen, "title"));
        // appId is cleared so that it comes only from the chosen window's process: the bundle id
        // of the first app with that pid, else that app's name. If list_apps fails, the fallback
        // below applies.
        t.appId.reset();
        if (auto pid = number_of(json_object_get(*chosen, "pid"))) {
          if (auto apps_reply = read(engine, "list_apps", Json::object(), cancel)) {
            const Json* apps = json_object_get(*apps_reply, "apps");
            if (apps != nullptr && apps->is_array()) {
              for (const auto& a : *apps) {
                auto apid = number_of(json_object_get(a, "pid"));
                if (!a.is_object() || !apid || *apid != *pid) continue;
                auto id = text_of(&a, "bundle_id");
                t.appId = id ? id : text_of(&a, "name");
                break;
              }
            }
          }
        }
      }
    }
  }
  // On every path, an app without an id uses the app name as its id.
  if (!t.appId && t.app) t.appId = t.app;
  return out;
}

std::optional<StepOutcome> guard_tool_call(RelayShared& shared, const safety::StepTarget& target,
                                          const RelayCommand& command) {
  // The command's approved target is passed in here, which can turn a decision that needs approval
  // into an allowed one.
  auto decision = safety::evaluate_guard(target, command.approved_target);
  // The approval hash names only the target: the step it was given for must be this one.
  if (decision.allowed() && command.approved_target) {
    // The guard is asked again with no approval to learn whether the approval was what allowed the
    // step. Only then must the relay's approvals hold that target hash for this step's digest;
    // otherwise the fresh decision, which asks again, is used instead.
    auto fresh = safety::evaluate_guard(target, std::nullopt);
    if (fresh.needs_approval() && !shared.approvals.holds(*command.approved_target, step_digest(command.tool))) {
      log_info(kRelayTarget, "computer-guard-approval-not-for-this-step tool={}", command.tool.name());
      decision = std::move(fresh);
    }
  }
  if (decision.allowed()) return std::nullopt;
  // A refusal ends the step as failed with the guard's own message.
  if (const auto* refused = decision.refusal()) {
    log_warn(kRelayTarget, "computer-guard-refused tool={}", command.tool.name());
    return StepFailed{refused->message};
  }
  // A decision that is neither allowed nor refused is taken to need approval; its hash, reason,
  // target and facts are returned so that approval can be asked for.
  const auto* approval = decision.needs_approval();
  log_info(kRelayTarget, "computer-guard-needs-approval tool={}", command.tool.name());
  return ApprovalNeeded{approval->target_hash, approval->reason, approval->target, approval->facts};
}

}  // namespace orv::computer

// The browser path of the executor: target resolution for acting page steps (what the step
// would act on, checked by the guard against the page as it is now), then the step itself.
#include "command/browser_path.h"
#include "command/desktop_target.h"
#include "command/executor.h"
#include "command/relay_state.h"
#include "command/screenshot_job.h"
#include "command/watch.h"
#include "engine/browser/page_scripts.h"
#include "orv/base64.h"
#include "orv/log.h"
#include "orv/unicode_text.h"
#include "records/browser_target.h"
#include "safety/guard.h"
#include "safety/keys.h"

namespace orv::computer {
namespace {

// Used when reading a field's type or autocomplete fails. The step then ends instead of typing
// into a field whose kind is unknown.
constexpr std::string_view kFieldUnknown = "The browser couldn't say what kind of field that is, so nothing was typed.";

// "@e" followed by 1 to 6 decimal digits.
bool is_ref_form(std::string_view t) {
  // The length bounds of 3 to 8 allow "@e" plus 1 to 6 characters. "@e12" passes, while "@e" and
  // "@e1234567" fail.
  if (t.size() < 3 || t.size() > 8 || t.substr(0, 2) != "@e") return false;
  for (char c : t.substr(2))
    if (c < '0' || c > '9') return false;
  return true;
}

// Describes the focused element through kFocusedFieldScript. A failed call, a missing result or
// {unknown: true} leaves the target as it was. A null result means nothing has focus and is read
// as the document.
void read_focused_field(BrowserEngine& browser, const StartedBrowser& started, safety::StepTarget& t,
                        std::stop_token stop) {
  // The script travels base64-encoded behind "eval -b".
  auto reply = browser.devtools_call(started, {"eval", "-b", base64_encode(engine::kFocusedFieldScript)}, stop);
  if (!reply) return;
  const Json* result = json_object_get(*reply, "result");
  if (result == nullptr) return;
  if (result->is_object()) {
    const Json* unknown = json_object_get(*result, "unknown");
    if (unknown != nullptr && unknown->is_boolean() && unknown->get<bool>()) return;
    t.elementKnown = true;
    if (auto v = json_get_string(*result, "role")) t.role = v;
    if (auto v = json_get_string(*result, "name")) t.name = v;
    if (auto v = json_get_string(*result, "type")) t.fieldType = v;
    if (auto v = json_get_string(*result, "autocomplete")) t.autocomplete = v;
  } else if (result->is_null()) {
    t.elementKnown = true;
    t.role = "document";
  }
}

// Resolves what the step would act on; an outcome ends the step.
std::expected<ResolvedBrowserTarget, StepOutcome> resolve_browser_target(StepContext& ctx, BrowserEngine& browser,
                                                                        const Json& args, const std::string& action) {
  // This is the step's own stop token (its time limit). ctx.stop is the person's stop.
  std::stop_token step = ctx.step.get_token();
  // A stop requested by the person outranks any failure text, so the outcome then reads as
  // stopped.
  auto fail = [&](std::string text) -> std::unexpected<StepOutcome> {
    if (ctx.stop.stop_requested()) return std::unexpected(stopped_by_person());
    return std::unexpected(StepOutcome{StepFailed{std::move(text)}});
  };
  // Only the error matters here: a page command that can't be built ends the step before the
  // browser is started.
  if (auto command = browser.build_browser_page_command(args); !command) return fail(command.error());
  auto started = browser.start_browser(step);
  if (!started) return fail(started.error());
  // The page identity is read before the snapshot and read again after resolution, so any
  // navigation in between is caught.
  auto identity = browser.page_identity(*started, step);
  if (!identity) return fail(identity.error());
  auto snapshot = browser.devtools_call(*started, {"snapshot", "-c"}, step);
  if (!snapshot) return fail(snapshot.error());

  ResolvedBrowserTarget resolved{{}, args, *identity, *started};
  safety::StepTarget& t = resolved.target;
  t.surface = safety::Surface::Browser;
  t.action = action;
  t.elementKnown = false;
  if (auto origin = json_get_string(*snapshot, "origin")) t.url = safety::url_summary(*origin);
  // This is a compact JSON array holding the devtools websocket URL and the page identity.
  t.browserDocument = to_compact(
      Json::array({fmt::format("ws://127.0.0.1:{}/devtools/browser/{}", started->port, started->browser_id), *identity}));

  static const Json& kNoRefs = *new Json(Json::object());  // never destroyed
  const Json* refs = json_object_get(*snapshot, "refs");
  // Without a refs object the lookups below find nothing, so a ref-form target stays unresolved.
  if (refs == nullptr || !refs->is_object()) refs = &kNoRefs;

  // For a press, the key comes from a non-empty text, or else from a non-blank target. {text: "",
  // target: "Enter"} gives the key "Enter".
  if (action == "press") {
    std::string key;
    auto text = json_get_string(args, "text");
    auto target = json_get_string(args, "target");
    if (text && !text->empty()) {
      key = *text;
    } else if (target && !is_blank(*target)) {
      key = *target;
    }
    t.key = key;
    // Only keys that could submit, type or paste need the focused field's description. Any other
    // key needs no field, so its target counts as known.
    if (safety::is_enter_or_space_key(key) || safety::is_typing_key(key) || safety::is_paste_key(key)) {
      read_focused_field(browser, *started, t, step);
    } else {
      t.elementKnown = true;
    }
  } else {
    // A line break among the typed keys presses Enter.
    if (action == "type") {
      if (auto text = json_get_string(args, "text")) t.typing_presses_enter = safety::text_presses_enter(*text);
    }
    auto target = json_get_string(args, "target");
    if (target && !is_blank(*target)) {
      std::optional<std::string> ref;
      // These actions put text into a field, so the field's type and autocomplete are read for the
      // guard.
      bool enters_text = action == "fill" || action == "type" || action == "select";
      // A ref is used only when the snapshot holds it under its name without the "@": "@e5" looks
      // up "e5". An unknown ref leaves elementKnown false and the arguments unchanged.
      if (is_ref_form(*target)) {
        if (json_object_get(*refs, target->substr(1)) != nullptr) ref = target->substr(1);
      } else {
        // Any other target is matched by name among the refs, and a lookup error ends the step.
        auto found = browser.find_element_by_name(*refs, *target, enters_text);
        if (!found) return fail(found.error());
        ref = *found;
      }
      if (ref) {
        t.elementKnown = true;
        const Json* entry = json_object_get(*refs, *ref);
        if (entry != nullptr) {
          if (auto v = json_get_string(*entry, "role")) t.role = v;
          if (auto v = json_get_string(*entry, "name")) t.name = v;
        }
        if (enters_text) {
          for (const char* attribute : {"type", "autocomplete"}) {
            auto answer = browser.devtools_call(*started, {"get", "attr", "@" + *ref, attribute}, step);
            if (!answer) return fail(std::string(kFieldUnknown));
            auto value = json_get_string(*answer, "value");
            if (std::string_view(attribute) == "type") {
              t.fieldType = value;
            } else {
              t.autocomplete = value;
            }
          }
        }
        // The engine is pointed at the very element the guard judges, not at a name it would look
        // up again.
        resolved.args["target"] = "@" + *ref;
      }
    }
  }

  // A failed re-read or a different identity ends the step with the target-changed text.
  auto again = browser.page_identity(*started, step);
  if (!again || *again != *identity) return fail(std::string(safety::kTargetChangedText));
  // The guard's refusal or approval request ends the step, unless the person has stopped it.
  if (auto refused = guard_tool_call(*ctx.shared, t, ctx.command)) {
    if (ctx.stop.stop_requested()) return std::unexpected(stopped_by_person());
    return std::unexpected(std::move(*refused));
  }
  return resolved;
}

}  // namespace

// Only "act" with click, fill, type, press or select goes through target resolution. Other steps
// reach the engine with their original arguments and no resolved target.
StepOutcome browser_path(StepContext& ctx) {
  std::shared_ptr<BrowserEngine> browser = ctx.shared->browser_engine;
  const Json& args = *ctx.command.tool.args();
  auto op = json_get_string(args, "op");
  auto action = json_get_string(args, "action");
  const bool act = op == "act";

  std::optional<ResolvedBrowserTarget> resolved;
  if (act && action &&
      (*action == "click" || *action == "fill" || *action == "type" || *action == "press" || *action == "select")) {
    auto r = resolve_browser_target(ctx, *browser, args, *action);
    if (!r) return std::move(r.error());
    resolved = std::move(*r);
  }
  if (act && !acting_pre_check(ctx)) return stopped_by_person();

  ToolOutput output = browser->browser_input_step(resolved ? resolved->args : args, resolved ? &*resolved : nullptr,
                                                  ctx.step.get_token());
  log_info(kRelayTarget, "computer-browser-page ok={}", !output.failed);
  if (ctx.stop.stop_requested()) return stopped_by_person();
  // A failure after the step's own token fired is reported as taking too long.
  if (output.failed && ctx.step.stop_requested()) return StepFailed{std::string(kTookTooLong)};
  // An acting step that failed on a timeout keeps the engine's text as its failure. Every other
  // output is capped and finished through run_blocking_job.
  if (act && output.failed && output.timed_out) return StepFailed{std::move(output.text)};
  return run_blocking_job(cap_result_text(std::move(output)));
}

}  // namespace orv::computer

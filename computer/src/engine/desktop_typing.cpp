// type_text: into a named control, into the checked focused field, or by pasting with the
// person's clipboard saved first and put back afterwards.
#include "engine/desktop_typing.h"

#include <condition_variable>
#include <mutex>

#include "engine/desktop_focus.h"
#include "engine/desktop_input_tools.h"
#include "engine/desktop_listings.h"
#include "engine/engine_helpers.h"
#include "engine/engine_text.h"
#include "orv/temp.h"

namespace orv::computer::engine {
namespace {

ToolOutput typed_or_failed(const Envelope& reply) {
  return envelope_succeeded(reply) ? text_output("Typed.") : failed_reply(reply);
}

// The focused field still is the one the step was approved for.
bool focus_still_matches(const AgentDesktopEngine& engine, const Json& args, const std::string& expected,
                         std::stop_token cancel, std::optional<FocusedElement>* out = nullptr) {
  auto focused = find_focused_element(engine, args, cancel);
  if (!focused || to_compact(fingerprint_source(*focused)) != expected) return false;
  if (out != nullptr) *out = std::move(*focused);
  return true;
}

// The clipboard holds nothing at all (no text was found before): only a successful look that
// reports found exactly false counts.
bool clipboard_is_empty(const AgentDesktopEngine& engine, std::stop_token cancel) {
  auto folder = unique_temp_path("orv-clip-");
  if (!folder) return false;
  Envelope reply = engine.run_desktop_command(
      clipboard_command({"clipboard-get", "--format", "auto", "--out", (*folder / "clipboard.png").string()}), cancel);
  remove_tree_quietly(*folder);
  const Json* found = json_object_get(reply.data, "found");
  return envelope_succeeded(reply) && found != nullptr && *found == Json(false);
}


ToolOutput paste_text(AgentDesktopEngine& engine, const Json& args, const std::string& text, const PressTarget& target,
                      const std::optional<std::string>& recheck_focus, std::stop_token cancel) {
  Envelope current = engine.run_desktop_command(clipboard_command({"clipboard-get"}), cancel);
  if (!envelope_succeeded(current)) return error_output(std::string(kClipboardUnreadableText));
  std::optional<std::string> saved;
  if (const Json* t = json_object_get(current.data, "text"); t != nullptr && t->is_string()) {
    saved = t->get<std::string>();
  } else if (!clipboard_is_empty(engine, cancel)) {
    return error_output(std::string(kClipboardNotTextText));
  }

  // From here the clipboard may change, so the restore runs whatever happens next.
  std::optional<ClipboardRestore> restore(std::in_place, engine.restores(), engine.runner(), text, saved);
  ToolOutput outcome = [&] {
    Envelope set = engine.run_desktop_command_with_input(clipboard_command({"clipboard-set", "--stdin"}), text, cancel);
    if (!envelope_succeeded(set)) return failed_reply(set);
    if (recheck_focus && !focus_still_matches(engine, args, *recheck_focus, cancel)) {
      return error_output(std::string(kFocusChangedText));
    }
    Envelope pasted = engine.run_desktop_command(build_press_args("cmd+v", target), cancel);
    if (!envelope_succeeded(pasted)) return failed_reply(pasted);
    (void)engine.clock().sleep_for(kPastePause, cancel);
    return text_output("Typed.");
  }();
  // A stopped step doesn't wait: the restore then runs on its own (ClipboardRestore's end).
  if (!cancel.stop_requested()) {
    if (auto job = spawn_desktop_task(restore)) job->join();
  }
  return outcome;
}

}  // namespace

ToolOutput type_text(AgentDesktopEngine& engine, const Json& args, const std::optional<std::string>& expected_focus,
                     std::stop_token cancel) {
  std::string text = arg_text_or(args, "text", "");

  // A named control: the text goes to that control on standard input and nowhere else. This is
  // the only path a vault fill takes (it always names its control), so a secret never reaches
  // the clipboard; there is no falling back to pasting from here.
  if (const Json* token = json_object_get(args, "element_token")) {
    auto ref = resolve_token(engine.state(), token);
    if (!ref) return stale_token_message();
    if (text.size() > kTypeLimitBytes) return error_output(std::string(kTypeTooLongText));
    std::vector<std::string> line = delivery_mode_args(args);
    line.insert(line.end(), {"type", *ref, "--stdin", "--session", "orvanta"});
    return typed_or_failed(engine.run_desktop_command_with_input(std::move(line), text, cancel));
  }

  if (expected_focus) {
    const std::string& fingerprint = *expected_focus;
    std::optional<FocusedElement> field;
    if (!focus_still_matches(engine, args, fingerprint, cancel, &field)) {
      return error_output(std::string(kFocusChangedText));
    }
    if (!field->ref_id.empty() && delivery_mode_args(args).empty() && text.size() <= kTypeLimitBytes) {
      return typed_or_failed(engine.run_desktop_command_with_input(
          {"type", field->ref_id, "--stdin", "--session", "orvanta"}, text, cancel));
    }
    return paste_text(engine, args, text, PressTarget::window(field->window_id), fingerprint, cancel);
  }

  PressTarget target = resolve_key_target(engine, cancel, json_object_get(args, "pid"));
  return paste_text(engine, args, text, target, std::nullopt, cancel);
}

}  // namespace orv::computer::engine

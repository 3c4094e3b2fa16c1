// The executor: carries out one gated step on the desktop engine, the browser engine, the
// terminal or one of the relay's own tools, asking the guard first where a target can be
// worked out, and turns whatever happened into one outcome. It never posts and never retries.
#include "command/browser_path.h"
#include "command/desktop_target.h"
#include "command/executor.h"
#include "command/own_tools.h"
#include "command/relay_state.h"
#include "command/screenshot_job.h"
#include "command/watch.h"
#include "orv/log.h"
#include "orv/text.h"
#include "tools/terminal.h"

namespace orv::computer {

StepOutcome stopped_by_person() { return StepFailed{std::string(kStoppedByPerson)}; }

ToolOutput cap_result_text(ToolOutput output) {
  output.text = truncate_chars(output.text, kResultTextLimit);
  return output;
}

bool acting_pre_check(StepContext& ctx) {
  if (!check_still_wanted_once(*ctx.shared, ctx.command, ctx.stop, *ctx.flags, ctx.step.get_token())) return false;
  ctx.flags->acted.exchange(true);
  return true;
}

namespace {

// The engine's tool name and arguments for a desktop step.
std::pair<std::string, Json> engine_call(const ToolCall& call) {
  if (call.tool == Tool::OpenApp) {
    const auto& a = std::get<OpenAppArgs>(call.payload);
    Json args = Json::object();
    if (a.name) args["name"] = *a.name;
    if (a.bundle_id) args["bundle_id"] = *a.bundle_id;
    return {"launch_app", std::move(args)};
  }
  const Json* args = call.args();
  return {std::string(call.name()), args ? *args : Json::object()};
}

}  // namespace

StepOutcome desktop_path(StepContext& ctx) {
  const ToolCall& call = ctx.command.tool;
  if (call.tool == Tool::VoiceAttestForPhone || !(call.args() || call.tool == Tool::OpenApp)) {
    return StepFailed{fmt::format("{} isn't available on this computer.", call.name())};
  }
  auto [tool, args] = engine_call(call);

  std::optional<std::string> focus_fingerprint;
  if (auto target = resolve_desktop_target(*ctx.shared, call, ctx.step.get_token())) {
    if (auto refused = guard_tool_call(*ctx.shared, target->target, ctx.command)) {
      if (ctx.stop.stop_requested()) return stopped_by_person();
      return std::move(*refused);
    }
    focus_fingerprint = target->focus_fingerprint;
  }
  // The service's arguments never carry the focus the relay read: it goes to the engine as
  // an option, and a value of that name from the service is dropped.
  args.erase("expected_focus");

  if (is_acting_tool(call) && !acting_pre_check(ctx)) return stopped_by_person();

  auto answer = ctx.shared->engine->perform(tool, args, StepOptions{focus_fingerprint}, ctx.step.get_token());
  if (ctx.stop.stop_requested()) return stopped_by_person();
  // Cut off by its deadline, whether the engine says so as an error (cua-driver) or as a
  // failed output (agent-desktop's "The operation was aborted."): the step may have acted
  // partway, which the runner's flags then tell.
  if (ctx.step.stop_requested() && (!answer || answer->failed)) return StepFailed{std::string(kTookTooLong)};
  if (!answer) return StepFailed{std::move(answer.error())};
  ToolOutput output = std::move(*answer);
  if (call.tool == Tool::GetWindowState && !output.failed) record_window_elements(ctx.shared->elements, output);
  return run_blocking_job(cap_result_text(std::move(output)));
}

StepOutcome terminal_path(StepContext& ctx) {
  const auto& args = std::get<RunCommandArgs>(ctx.command.tool.payload);
  ToolOutput output = tools::run_command(args, ctx.step.get_token(), ctx.shared->workers);
  log_info(kRelayTarget, "computer-run-command ok={}", !output.failed);
  if (ctx.stop.stop_requested()) return stopped_by_person();
  return output;
}

StepOutcome execute_tool(StepContext& ctx) {
  switch (tool_spec(ctx.command.tool.tool).path) {
    case ToolPath::ClipboardRead: return clipboard_read(ctx);
    case ToolPath::OpenUrl: return open_url(ctx);
    case ToolPath::Terminal: return terminal_path(ctx);
    case ToolPath::VaultFill: return vault_fill(ctx);
    case ToolPath::DownloadFile: return download_file(ctx);
    case ToolPath::Browser:
      if (ctx.shared->browser_engine) return browser_path(ctx);
      return desktop_path(ctx);
    case ToolPath::Desktop:
    case ToolPath::VoiceAttest:  // answered by the command path; the desktop path refuses it
      return desktop_path(ctx);
  }
  return desktop_path(ctx);
}

}  // namespace orv::computer

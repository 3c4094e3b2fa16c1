// The computer commands of the web app: the status, the session-token answer, turning computer
// control on and off, and restarting the application.
#include "bridge/commands.h"
#include "bridge/computer_switch.h"
#include "bridge/status_json.h"
#include "shell/app_windows.h"
#include "shell/quit.h"
#include "shell/session_requests.h"

namespace orv::app {

namespace {

Json status_or_null(const std::optional<computer::ComputerStatus>& status) {
  return status ? computer_status_to_value(*status) : Json(nullptr);
}

platform::Result<Json> computer_status(CommandContext& call) {
  computer::RelayHandle* relay = call.shell->relay();
  return status_or_null(relay ? std::optional(relay->status_snapshot()) : std::nullopt);
}

platform::Result<CommandBody> read_session(const platform::IpcArgs& args) {
  auto request_id = args.whole_number("requestId");
  if (!request_id) return std::unexpected(request_id.error());
  auto token = args.string("token");
  if (!token) return std::unexpected(token.error());
  // A token of another form is ignored: the request waits out its own limit. The token is never
  // logged.
  return [id = *request_id, token = std::move(*token)](CommandContext& call) -> platform::Result<Json> {
    if (is_acceptable_session_token(token)) (void)call.shell->pending_sessions.complete(id, token);
    return Json(nullptr);
  };
}

platform::Result<Json> computer_relaunch(CommandContext& call) {
  // Computer control is stopped first (on a task: this call must not wait), then the loop ends
  // with the restart code and the program starts again; the page gets no answer.
  spawn_restart(call.app);
  return Json(nullptr);
}

platform::Result<CommandBody> read_set_enabled(const platform::IpcArgs& args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  return [enabled = *enabled](CommandContext& call) -> platform::Result<Json> {
    return status_or_null(set_computer_enabled(call.app, call.shell, enabled, true, call.stop));
  };
}

}  // namespace

std::vector<Command> computer_commands() {
  return {
      {"computer_status", Runs::AtOnce, app_origin(), no_arguments(computer_status)},
      {"computer_session", Runs::AtOnce, app_origin_and_label(kMainWindow), read_session},
      {"computer_relaunch", Runs::AtOnce, app_origin(), no_arguments(computer_relaunch), false},
      {"computer_set_enabled", Runs::AsTask, app_origin(), read_set_enabled},
  };
}

}  // namespace orv::app

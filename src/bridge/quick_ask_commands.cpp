// The quick ask window's own command: its chat page hides the window it is shown in.
#include "bridge/commands.h"
#include "shell/app_windows.h"

namespace orv::app {

std::vector<Command> quick_ask_commands() {
  auto hide = [](CommandContext& call) -> platform::Result<Json> {
    // The window that holds the calling page: the caller check has made sure it is quick ask.
    if (auto hidden = call.app.windows().hide(call.caller.window_label); !hidden)
      return platform::fail(hidden.error());
    return Json(nullptr);
  };
  return {{"quick_ask_hide", Runs::AtOnce, app_origin_and_label(kQuickAskWindow), no_arguments(hide)}};
}

}  // namespace orv::app

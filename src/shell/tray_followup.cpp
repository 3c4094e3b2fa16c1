#include "shell/tray_followup.h"

#include "shell/app_events.h"
#include "orv/log.h"
#include "shell/background_tasks.h"
#include "shell/log_targets.h"

namespace orv::app {

bool agent_acting(const Shell& shell, std::chrono::steady_clock::time_point now) {
  auto last = shell.last_action();
  return last && now - *last < kAgentActingWindow;
}

void spawn_tray_followup(platform::App& app, std::shared_ptr<Shell> shell) {
  auto clock = app.clock();
  // A timer, not a sleeping thread: the agent may act many times in 15 s.
  auto timer = background_tasks(app)->spawn_after(kTrayFollowupDelay, [&app, shell = std::move(shell), clock](std::stop_token) {
    shell->refresh_tray();
    if (!agent_acting(*shell, clock->steady_now())) emit_voice_overlay_acting(app, false);
  });
  if (!timer) log_warn(kLogTray, "tray: {}", "the follow-up refresh couldn't be started");
}

}  // namespace orv::app

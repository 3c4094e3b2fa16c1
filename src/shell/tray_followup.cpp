#include "shell/tray_followup.h"

#include "shell/app_events.h"
#include "shell/background_tasks.h"

namespace orv::app {

bool agent_acting(const Shell& shell, std::chrono::steady_clock::time_point now) {
  auto last = shell.last_action();
  return last && now - *last < kAgentActingWindow;
}

void spawn_tray_followup(platform::App& app, std::shared_ptr<Shell> shell) {
  auto clock = app.clock();
  (void)background_tasks(app)->spawn([&app, shell = std::move(shell), clock](std::stop_token stop) {
    if (!clock->sleep_for(kTrayFollowupDelay, stop)) return;
    shell->refresh_tray();
    if (!agent_acting(*shell, clock->steady_now())) emit_voice_overlay_acting(app, false);
  });
}

}  // namespace orv::app

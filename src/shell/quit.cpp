#include "shell/quit.h"

#include "shell/background_tasks.h"
#include "shell/shell.h"

namespace orv::app {

void run_quit_stop_sequence(platform::App& app) {
  auto shell = app.try_state<Shell>();
  if (!shell) return;
  // shutdown_relay runs the steps in the order above and gives up on a thread that doesn't end
  // by the relay's 3 s limit, so the exit is never held back longer than that.
  if (computer::RelayHandle* relay = shell->relay()) relay->shutdown_relay();
}

namespace {

void spawn_stop_then(platform::App& app, void (*finish)(platform::App&)) {
  // Up to the relay's 3 s: long work, which no queue of short work holds back. When it can't
  // start (the loop has ended, or no thread can be had), the exit is asked for at once: run_app
  // stops the relay itself once the loop has ended, before the process exits or restarts.
  auto started = background_tasks(app)->spawn_long([&app, finish](std::stop_token) {
    run_quit_stop_sequence(app);
    finish(app);
  });
  if (!started) finish(app);
}

}  // namespace

void spawn_quit(platform::App& app) {
  spawn_stop_then(app, [](platform::App& a) { a.request_exit(0); });
}

void spawn_restart(platform::App& app) {
  spawn_stop_then(app, [](platform::App& a) { a.request_restart(); });
}

}  // namespace orv::app

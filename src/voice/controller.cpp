/*
 * Turns every voice trigger into one transition of the shared call state and then carries out that
 * transition's effects with no lock held, in a fixed order: the panel action, the page command,
 * the ready watchdog, then the broadcast and tray refresh. The start, end and shortcut entry
 * points only build a command for handle_voice_command. close_overlay tears the window down and
 * feeds OverlayClosed back through the same path. The watchdog later reads the pending flag again
 * and may close the overlay through the main thread.
 */
#include "voice/controller.h"

#include "orv/json.h"
#include "orv/log.h"
#include "shell/app_events.h"
#include "shell/app_windows.h"
#include "shell/background_tasks.h"
#include "shell/log_targets.h"
#include "voice/overlay_commands.h"
#include "voice/panel.h"

namespace orv::app::voice {

void handle_voice_command(platform::App& app, VoiceCommand command) {
  auto shell = app.state<Shell>();
  // The command's kind is read before the transition: ready_command travels in the panel message,
  // and closed forces the broadcast below even when the snapshot did not change.
  bool ready_command = command.is<VoiceCommand::OverlayReady>();
  bool closed = command.is<VoiceCommand::OverlayClosed>();
  // The transition, under the "voice" lock; from here on no lock is held.
  VoiceCall::Applied applied = shell->voice.apply(command);

  // The message holds copies, so the posted work does not depend on `applied` once this function
  // has returned.
  PanelMessage message{ready_command, applied.effects.panel, applied.after.source};
  (void)app.main_thread().post([&app, message] { apply_panel_action(app, message); });

  if (applied.effects.page) {
    // The page command's text goes out as a compact JSON string, so a text such as start arrives
    // with its quotes.
    std::string payload = to_compact(Json(std::string(page_command_text(*applied.effects.page))));
    (void)app.ipc().emit_to(std::string(kVoiceWindow), std::string(kVoiceOverlayCommandEvent), payload);
  }

  if (applied.became_pending) spawn_overlay_watchdog(app);

  // OverlayClosed always broadcasts and refreshes the tray. Other commands do so only when the
  // snapshot before and after differs, so a command that changes nothing sends nothing.
  if (closed || applied.after != applied.before) {
    emit_to_app_webviews(app, shell->app_url, std::string(kVoiceStateEvent), serialize_voice_snapshot(applied.after));
    shell->refresh_tray();
  }
}

VoiceSnapshot voice_snapshot(const Shell& shell) { return shell.voice.snapshot(); }
VoiceSnapshot voice_snapshot(platform::App& app) { return voice_snapshot(*app.state<Shell>()); }

void start_voice_call(platform::App& app, VoiceSource source) { handle_voice_command(app, VoiceCommand::Start{source}); }
void end_voice_call(platform::App& app) { handle_voice_command(app, VoiceCommand::End{}); }

void on_talk_shortcut(platform::App& app, platform::ShortcutState state) {
  if (state != platform::ShortcutState::Pressed) return;
  if (voice_snapshot(app).phase != VoicePhase::Idle)
    end_voice_call(app);
  else
    start_voice_call(app, VoiceSource::Tray);
}

void close_overlay_on_main(platform::App& app) {
  (void)app.main_thread().post([&app] { close_overlay(app); });
}

void close_overlay(platform::App& app) {
  const std::string& label = voice_label();
  if (app.panels().is_panel(label)) {
    (void)app.panels().to_window(label);
    (void)app.windows().close(label);
  } else if (app.windows().exists(label)) {
    (void)app.windows().destroy(label);
  }
  // Sent in both branches and also when no window existed, so the call state learns that the
  // overlay is gone whatever the window was.
  handle_voice_command(app, VoiceCommand::OverlayClosed{});
}

void spawn_overlay_watchdog(platform::App& app) {
  auto shell = app.state<Shell>();
  // A timer, not a sleeping thread: a person (or a page) may start and end many calls in 20 s.
  auto timer = background_tasks(app)->spawn_after(kOverlayReadyTimeout, [&app, shell](std::stop_token) {
    if (shell->voice.start_pending()) close_overlay_on_main(app);
  });
  // If the timer can't be armed, the failure is only logged, and this start gets no timed close.
  if (!timer) log_warn(kLogVoice, "voice overlay: {}", "the wait for the overlay page couldn't be started");
}

}  // namespace orv::app::voice

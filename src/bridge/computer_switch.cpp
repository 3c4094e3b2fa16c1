/*
 * Turns computer control on or off through the relay. ask_to_switch_on shows a question and blocks
 * this thread on a oneshot until the dialog's handler answers. set_computer_enabled records the
 * control switch's turn-off count before asking, and, under the apply lock, drops a turning on if
 * that count has since moved, so a later turning off wins. spawn_stop_computer runs the off path
 * on a long background task.
 */
#include "bridge/computer_switch.h"

#include "orv/log.h"
#include "orv/oneshot.h"
#include "shell/app_windows.h"
#include "shell/background_tasks.h"
#include "shell/log_targets.h"

namespace orv::app {

bool ask_to_switch_on(platform::App& app, ControlSwitch& gate, platform::MessageDialog question,
                      std::uint64_t asked_at, std::stop_token stop) {
  if (app.windows().exists(std::string(kMainWindow))) question.parent = std::string(kMainWindow);
  // With no buttons, agree stays empty and only index 0 counts as yes; otherwise index 0 or a
  // label equal to the first button agrees.
  std::string agree = question.buttons.empty() ? std::string() : question.buttons.front();

  auto [sender, receiver] = make_oneshot<bool>();
  // The shared_ptr lets the copyable handler carry the move-only sender.
  auto answer_to = std::make_shared<OneshotSender<bool>>(std::move(sender));
  auto shown = app.dialogs().show(std::move(question), [answer_to, agree](platform::DialogAnswer answer) {
    answer_to->send(answer.index == 0u || (!agree.empty() && answer.label == agree));
  });
  answer_to.reset();  // the dialog's handler holds the only sender now
  if (!shown) return false;
  // A switching off that came while the question was being shown didn't see it: it goes now.
  if (!gate.add_disclosure(*shown, asked_at)) app.dialogs().dismiss(*shown);
  // An answer-less wait, stopped or not, becomes false through value_or.
  auto allowed = receiver.wait(stop);
  gate.remove_disclosure(*shown);
  return allowed.value_or(false);
}

std::optional<computer::ComputerStatus> set_computer_enabled(platform::App& app, const std::shared_ptr<Shell>& shell,
                                                             bool enabled, bool confirm, std::stop_token stop) {
  computer::RelayHandle* relay = shell->relay();
  if (relay == nullptr) return std::nullopt;

  // Read before any dialog. Example: asked_at is 3, a turning off during the question moves
  // turn_offs to 4, so the later "Allow" returns the status unchanged.
  std::uint64_t asked_at = shell->control_switch.turn_offs();
  if (!enabled) {
    for (auto dialog : shell->control_switch.begin_turn_off()) app.dialogs().dismiss(dialog);
  } else if (confirm && !relay->status_snapshot().enabled) {
    platform::MessageDialog disclosure;
    disclosure.title = std::string(kDisclosureTitle);
    disclosure.message = std::string(kDisclosureMessage);
    disclosure.kind = platform::DialogKind::Info;
    disclosure.buttons = {std::string(kDisclosureAllow), std::string(kDisclosureCancel)};
    if (!ask_to_switch_on(app, shell->control_switch, std::move(disclosure), asked_at, stop))
      return relay->status_snapshot();
  }

  auto applying = shell->control_switch.apply_lock();
  // An "Allow" (or a turning on that needed none) that a turning off has overtaken changes nothing.
  if (enabled && shell->control_switch.turn_offs() != asked_at) return relay->status_snapshot();

  // The returned copy carries the advanced epoch handed to the relay.
  Settings saved = shell->settings->change([enabled](Settings& s) {
    s.computer_enabled = enabled;
    if (!enabled) {
      s.clipboard_always = false;
      advance_phone_consent_epoch(s);
    }
  });
  save_settings(*shell->settings);
  relay->set_relay_enabled(enabled, saved.phone_consent_epoch);
  shell->refresh_tray();
  return relay->status_snapshot();
}

void spawn_stop_computer(platform::App& app) {
  auto shell = app.state<Shell>();
  // Stopping the engine waits on its helper: long work.
  auto started = background_tasks(app)->spawn_long([&app, shell](std::stop_token stop) {
    (void)set_computer_enabled(app, shell, false, false, stop);
  });
  if (!started) log_warn(kLogApp, "stop computer: {}", started.error());
}

}  // namespace orv::app

#include "bridge/computer_switch.h"

#include <limits>

#include "shell/app_windows.h"
#include "shell/background_tasks.h"
#include "shell/oneshot.h"

namespace orv::app {

namespace {

// Shows the disclosure dialog and waits for the person: true for "Allow". Closing the dialog, a
// dialog that can't be shown, a dismissed one and a stopped wait are all "no".
bool ask_disclosure(platform::App& app, Shell& shell, std::uint64_t asked_at, std::stop_token stop) {
  platform::MessageDialog dialog;
  dialog.title = std::string(kDisclosureTitle);
  dialog.message = std::string(kDisclosureMessage);
  dialog.kind = platform::DialogKind::Info;
  dialog.buttons = {std::string(kDisclosureAllow), std::string(kDisclosureCancel)};
  if (app.windows().exists(std::string(kMainWindow))) dialog.parent = std::string(kMainWindow);

  auto [sender, receiver] = make_oneshot<bool>();
  auto answer_to = std::make_shared<OneshotSender<bool>>(std::move(sender));
  auto shown = app.dialogs().show(std::move(dialog), [answer_to](platform::DialogAnswer answer) {
    answer_to->send(answer.index == 0u || answer.label == kDisclosureAllow);
  });
  answer_to.reset();  // the dialog's handler holds the only sender now
  if (!shown) return false;
  // A turning off that came while the dialog was being shown didn't see it: it goes now.
  if (!shell.control_switch.add_disclosure(*shown, asked_at)) app.dialogs().dismiss(*shown);
  auto allowed = receiver.wait(stop);
  shell.control_switch.remove_disclosure(*shown);
  return allowed.value_or(false);
}

}  // namespace

std::optional<computer::ComputerStatus> set_computer_enabled(platform::App& app, const std::shared_ptr<Shell>& shell,
                                                             bool enabled, bool confirm, std::stop_token stop) {
  computer::RelayHandle* relay = shell->relay();
  if (relay == nullptr) return std::nullopt;

  std::uint64_t asked_at = shell->control_switch.turn_offs();
  if (!enabled) {
    for (auto dialog : shell->control_switch.begin_turn_off()) app.dialogs().dismiss(dialog);
  } else if (confirm && !relay->status_snapshot().enabled) {
    if (!ask_disclosure(app, *shell, asked_at, stop)) return relay->status_snapshot();
  }

  auto applying = shell->control_switch.apply_lock();
  // An "Allow" (or a turning on that needed none) that a turning off has overtaken changes nothing.
  if (enabled && shell->control_switch.turn_offs() != asked_at) return relay->status_snapshot();

  Settings saved = shell->settings->change([enabled](Settings& s) {
    s.computer_enabled = enabled;
    if (!enabled) {
      s.clipboard_always = false;
      if (s.phone_consent_epoch != std::numeric_limits<std::uint64_t>::max()) ++s.phone_consent_epoch;
    }
  });
  save_settings(*shell->settings);
  relay->set_relay_enabled(enabled, saved.phone_consent_epoch);
  shell->refresh_tray();
  return relay->status_snapshot();
}

void spawn_stop_computer(platform::App& app) {
  auto shell = app.state<Shell>();
  (void)background_tasks(app)->spawn([&app, shell](std::stop_token stop) {
    (void)set_computer_enabled(app, shell, false, false, stop);
  });
}

}  // namespace orv::app

/*
 * Builds the tray menu from snapshots of the relay, the voice call, the wake word and the
 * settings, and keeps the menu current. create_tray builds the first menu and installs a refresh
 * callback on the shell that holds the shell only weakly. refresh_tray runs on the main thread: it
 * rebuilds the menu, then picks the tooltip and title from the relay status and from whether the
 * agent is acting.
 */
#include "startup/tray.h"

#include "orv/log.h"
#include "shell/log_targets.h"
#include "shell/tray_followup.h"
#include "startup/shortcuts.h"
#include "startup/tray_icon.h"
#include "voice/controller.h"
#include "voice/wake_word.h"

namespace orv::app {

namespace {

using platform::MenuItem;


// The two relay facts that the menu and tooltip use; both default to false, which is what a shell
// without a relay gives.
struct RelayView {
  bool enabled = false;
  bool phone_call = false;
};

RelayView relay_view(const Shell& shell) {
  computer::RelayHandle* relay = shell.relay();
  if (relay == nullptr) return {};
  auto status = relay->status_snapshot();
  return {status.enabled, status.phone_call};
}

}  // namespace

bool launch_at_login(platform::App& app) {
  auto on = app.autostart().is_enabled();
  // A query that fails and a query that reports off both give false.
  return on && *on;
}

std::vector<MenuItem> build_tray_menu(platform::App& app, const Shell& shell) {
  RelayView relay = relay_view(shell);
  voice::VoicePhase phase = voice::voice_snapshot(shell).phase;
  voice::WakeStatus wake = voice::wake_status(shell);
  // Switchable while it can listen, or while it is on (so that it can be switched off).
  bool wake_switchable = wake.available || settings_snapshot(*shell.settings).wake_word_enabled;
  std::vector<MenuItem> menu;
  menu.push_back(MenuItem::item("go-home", "Home"));
  menu.push_back(MenuItem::item("quick-ask", "Quick ask", std::string(kQuickAskAccelerator)));
  menu.push_back(MenuItem::separator());
  // In any phase other than Idle, the talk item and its shortcut label give way to an item that
  // ends the call.
  menu.push_back(phase == voice::VoicePhase::Idle
                     ? MenuItem::item("talk", "Talk to your orvant", std::string(kTalkAccelerator))
                     : MenuItem::item("end-call", "End voice call"));
  menu.push_back(MenuItem::check("wake-word", "Listen for \u201c" + wake.phrase + "\u201d", wake.enabled,
                                 wake_switchable));
  menu.push_back(MenuItem::check("open-at-login", "Open at login", launch_at_login(app)));
  menu.push_back(MenuItem::separator());
  if (relay.phone_call) {
    MenuItem phone = MenuItem::item("phone-call", "Your phone is using this computer");
    phone.enabled = false;
    menu.push_back(std::move(phone));
  }
  menu.push_back(relay.enabled ? MenuItem::item("stop-computer", "Stop computer control")
                               : MenuItem::item("this-computer", "This computer\u2026"));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::item("quit", "Quit Orvanta"));
  return menu;
}

platform::Result<void> create_tray(platform::App& app, const std::shared_ptr<Shell>& shell) {
  platform::TraySpec plan;
  plan.id = std::string(kTrayId);
  plan.icon_png = std::string(kTrayIconPng);
  plan.icon_as_template = false;  // shown as drawn, in its own colours
  plan.tooltip = std::string(kTrayTooltip);
  plan.menu = build_tray_menu(app, *shell);
  plan.menu_on_left_click = true;
  // The menu opens on a left click, so the click handler has nothing to do.
  plan.on_click = [](platform::TrayClick) {};
  if (auto created = app.tray().create(std::move(plan)); !created) return created;
  // The callback is stored in the shell, so a strong pointer here would have the shell keep itself
  // alive; with the weak one, a refresh after the shell is gone does nothing.
  std::weak_ptr<Shell> weak = shell;
  shell->set_tray_refresh([&app, weak] {
    if (auto s = weak.lock()) refresh_tray(app, *s);
  });
  return {};
}

void refresh_tray(platform::App& app, const Shell& shell) {
  (void)platform::run_query(app.main_thread(), [&]() -> platform::Result<void> {
    const std::string id(kTrayId);
    // A refresh that arrives before the icon exists, or after it is gone, changes nothing.
    if (!app.tray().exists(id)) return {};
    if (auto set = app.tray().set_menu(id, build_tray_menu(app, shell)); !set)
      log_warn(kLogTray, "tray menu: {}", set.error());

    RelayView relay = relay_view(shell);
    std::string_view tooltip = kTrayTooltip;
    std::optional<std::string> title;
    // A phone call outranks the agent acting; with computer control off, the plain tooltip is used
    // and the title is set to none.
    if (relay.enabled) {
      if (relay.phone_call) {
        tooltip = kTrayTooltipPhone;
        title = std::string(kTrayTitlePhone);
      } else if (agent_acting(shell, app.clock()->steady_now())) {
        tooltip = kTrayTooltipActing;
        title = std::string(kTrayTitleActing);
      } else {
        tooltip = kTrayTooltipOn;
      }
    }
    (void)app.tray().set_tooltip(id, std::string(tooltip));
    (void)app.tray().set_title(id, title);
    return {};
  });
}

}  // namespace orv::app

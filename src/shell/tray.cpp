/*
 * Builds the tray icon and its menu from the shared state, and rebuilds them on request.
 * build_tray_menu reads the relay status, voice phase, wake status and login setting afresh on
 * every call. create_tray installs the icon with a first menu and then registers a refresh
 * callback in Shell. refresh_tray moves to the main thread, does nothing if the tray is gone,
 * replaces the menu and picks the tooltip and title from the relay's state and the agent's last
 * action.
 */
#include "shell/tray.h"

#include "orv/log.h"
#include "shell/log_targets.h"
#include "shell/shortcuts.h"
#include "shell/tray_followup.h"
#include "voice/controller.h"
#include "voice/wake_word.h"

namespace orv::app {

namespace {

using platform::MenuItem;

// A 16 by 16 ring.
constexpr std::string_view kTrayPng{
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x10\x00\x00\x00\x10"
    "\x08\x06\x00\x00\x00\x1f\xf3\xff\x61\x00\x00\x00\x32\x49\x44\x41\x54\x78\xda\x63\x60\xa0\x11\xf8"
    "\x8f\x03\x53\xa4\x99\x28\x43\xfe\x13\x89\x09\x6a\x26\x59\x0d\x29\xfe\xc4\xaa\x76\xd4\x00\x2a\x18"
    "\x40\x71\x34\x52\x25\x21\x51\x25\x29\x53\x25\x33\x91\x04\x00\xbc\xef\x5f\xa1\xf5\xda\x40\x95\x00"
    "\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    107};

// The two relay flags the tray shows; both stay false when there is no relay.
struct RelayView {
  bool enabled = false;
  bool phone_call = false;
};

// A null relay means computer control is unavailable in this run, so the tray shows it as off with
// no phone call.
RelayView relay_view(const Shell& shell) {
  computer::RelayHandle* relay = shell.relay();
  if (relay == nullptr) return {};
  auto status = relay->status_snapshot();
  return {status.enabled, status.phone_call};
}

}  // namespace

// An empty or failed answer from the autostart query counts as off, so the item is shown unchecked
// rather than failing the menu.
bool launch_at_login(platform::App& app) {
  auto on = app.autostart().is_enabled();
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
  // Only an idle call offers "Talk"; every other phase, including opening and error, offers ending
  // the call.
  menu.push_back(phase == voice::VoicePhase::Idle
                     ? MenuItem::item("talk", "Talk to your orvant", std::string(kTalkAccelerator))
                     : MenuItem::item("end-call", "End voice call"));
  menu.push_back(MenuItem::check("wake-word", "Listen for \u201c" + wake.phrase + "\u201d", wake.enabled,
                                 wake_switchable));
  menu.push_back(MenuItem::check("open-at-login", "Open at login", launch_at_login(app)));
  menu.push_back(MenuItem::separator());
  // Shown disabled, as a label that cannot be clicked.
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
  plan.icon_png = std::string(kTrayPng);
  plan.icon_as_template = false;  // shown as drawn, in its own colours
  plan.tooltip = std::string(kTrayTooltip);
  plan.menu = build_tray_menu(app, *shell);
  plan.menu_on_left_click = true;
  // Clicks do nothing themselves; the menu opens on a left click through menu_on_left_click.
  plan.on_click = [](platform::TrayClick) {};
  // When creation fails, the error is returned before any refresh is installed, so refresh_tray on
  // Shell keeps doing nothing.
  if (auto created = app.tray().create(std::move(plan)); !created) return created;
  // The callback is stored in Shell itself, so a weak pointer avoids Shell owning itself through
  // its own field. app is captured by reference and must outlive the callback.
  std::weak_ptr<Shell> weak = shell;
  shell->set_tray_refresh([&app, weak] {
    if (auto s = weak.lock()) refresh_tray(app, *s);
  });
  return {};
}

void refresh_tray(platform::App& app, const Shell& shell) {
  (void)platform::run_query(app.main_thread(), [&]() -> platform::Result<void> {
    const std::string id(kTrayId);
    // No tray, because it was never created or is gone: nothing to do, and this still counts as
    // success.
    if (!app.tray().exists(id)) return {};
    if (auto set = app.tray().set_menu(id, build_tray_menu(app, shell)); !set)
      log_warn(kLogTray, "tray menu: {}", set.error());

    // A phone call outranks agent activity. Otherwise "acting" holds while the last action is
    // under kAgentActingWindow old: one 10 s old gives the acting tooltip and title, one 16 s old
    // gives just the "on" tooltip. With the relay off, the default tooltip and no title are
    // passed.
    RelayView relay = relay_view(shell);
    std::string_view tooltip = kTrayTooltip;
    std::optional<std::string> title;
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

// Turning computer control on and off: for the web app's computer_set_enabled and the tray's
// "stop-computer".
//
// On from off, when the caller asks for confirmation, first shows the disclosure dialog and goes
// ahead only on "Allow". Off asks nothing and goes further than the switch: the clipboard's
// "Always allow" is withdrawn, the phone-consent epoch advances (the relay reports it to the
// service), the running step is cancelled and the desktop engine stopped. Both save settings.json,
// bring the relay in line (its status is published through the host, its session restarted) and
// refresh the tray. The relay keeps running either way.
//
// Turning off also dismisses a disclosure dialog still open from an earlier turning on, and an
// "Allow" that arrives after a later turning off changes nothing (see shell/control_switch.h).
//
// Thread-safety: call from a background task, never the main thread (it waits for the person
// and for the engine to stop); several calls may run at once and apply one after the other.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "orv/computer/status.h"
#include "platform/app.h"
#include "shell/control_switch.h"
#include "shell/shell.h"

namespace orv::app {

inline constexpr std::string_view kDisclosureTitle = "Let your Orvanta see and use this computer?";
inline constexpr std::string_view kDisclosureMessage =
    "While the app is open, your Orvanta can take screenshots, click, type, open apps or links, and run terminal "
    "commands as you (with access to your files). It asks first in chat before anything that sends money, buys, "
    "signs, or permanently deletes. Turn it off any time from the menu bar or tray icon; that stops any command it "
    "is running.";
inline constexpr std::string_view kDisclosureAllow = "Allow";
inline constexpr std::string_view kDisclosureCancel = "Cancel";

// Shows a question before switching something on (its first button agrees) and waits for the
// person: true for that button. The question is attached to the main window when there is one.
// Closing it, a question that can't be shown, one dismissed by a switching off that `gate` saw
// after `asked_at`, and a stopped wait are all "no".
bool ask_to_switch_on(platform::App& app, ControlSwitch& gate, platform::MessageDialog question,
                      std::uint64_t asked_at, std::stop_token stop);

// The status after the change (unchanged when the person didn't allow it, or when the wait was
// stopped), or none when computer control is unavailable (no relay).
std::optional<computer::ComputerStatus> set_computer_enabled(platform::App& app, const std::shared_ptr<Shell>& shell,
                                                             bool enabled, bool confirm, std::stop_token stop);

// Turns computer control off on a background task, without asking (the tray's "stop-computer").
void spawn_stop_computer(platform::App& app);

}  // namespace orv::app

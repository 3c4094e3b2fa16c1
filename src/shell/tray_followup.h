// The end of the agent's "acting" display. Each new agent action starts a follow-up that waits
// kTrayFollowupDelay, refreshes the tray (which shows the agent acting while the last action is
// younger than kAgentActingWindow) and, once the last action is that old, tells the voice overlay
// that the agent has stopped. A follow-up that finds a younger action leaves the overlay to that
// action's own follow-up.
//
// Follow-ups are timers of the application's background work (a record each, no thread) that
// nobody waits for; several may be pending at once. They run on the application's clock and are
// dropped when the application's background work stops.
//
// Thread-safety: callable from any thread.
#pragma once

#include <chrono>
#include <memory>

#include "platform/app.h"
#include "shell/shell.h"

namespace orv::app {

inline constexpr std::chrono::milliseconds kAgentActingWindow{15000};
inline constexpr std::chrono::milliseconds kTrayFollowupDelay{15100};

// Whether the agent counts as acting at `now`: an action recorded less than kAgentActingWindow
// before it.
[[nodiscard]] bool agent_acting(const Shell& shell, std::chrono::steady_clock::time_point now);

void spawn_tray_followup(platform::App& app, std::shared_ptr<Shell> shell);

}  // namespace orv::app

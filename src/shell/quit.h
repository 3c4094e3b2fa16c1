// Quitting, and the stop that comes before the application ends on purpose: computer control is
// stopped (the relay told to end, the running step cancelled, the engine stopped, the relay's
// thread given its chance to end), bounded by kQuitTimeout. Quitting runs it before its exit with
// code 0; every restart (an installed update, computer_relaunch, the Screen Recording restart)
// runs it before the restart, so none leaves a helper program acting while the process goes.
// Quitting changes no setting: computer control keeps its saved state for the next launch.
//
// Thread-safety: run_quit_stop_sequence waits: call it from a background task, never the main
// thread. spawn_quit and spawn_restart may be called from any thread and return at once.
#pragma once

#include <chrono>

#include "orv/computer/relay.h"
#include "platform/app.h"

namespace orv::app {

// The whole stop is the relay's shutdown, so the relay's own bound is the quit's.
inline constexpr std::chrono::seconds kQuitTimeout = computer::kRelayShutdownLimit;

// Stops computer control, in this order: the relay's shutdown token, the running step, the poll
// or wait under way, the engine's helper, then the wait for the relay's thread. Returns within
// kQuitTimeout; at once when there is no relay.
void run_quit_stop_sequence(platform::App& app);

// The quit task: the stop sequence, then the exit with code 0. The caller has swapped
// Shell::quitting to true and starts it only when it was false, so at most one runs.
void spawn_quit(platform::App& app);

// The stop sequence, then the restart; for restarts asked from the main thread or from inside a
// call that must not wait.
void spawn_restart(platform::App& app);

}  // namespace orv::app

// The stop that comes before the application ends on purpose: computer control is stopped (the
// relay told to end, the running step cancelled, the engine stopped), bounded in time. Quitting
// runs it before its exit, the restart into an installed update before the restart, so neither
// leaves a helper program acting while the process goes.
//
// Thread-safety: call from a background task, never the main thread (it waits).
#pragma once

#include "platform/app.h"

namespace orv::app {

// The one entry point of the stop. It has no steps of its own yet: the quit task brings them;
// until then the relay is ended when the event loop has ended (run_app).
void run_quit_stop_sequence(platform::App& app);

}  // namespace orv::app

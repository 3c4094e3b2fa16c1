// Bringing the engine in line with the settings and permissions: the session loop does it at
// the start of every session, the command path before a step that needs the engine.
#pragma once

#include "command/relay_state.h"

namespace orv::computer {

// Starts or stops the engine to match the settings and permissions, publishing each change.
// A failed start is not tried again for 300 s while the permissions stay the same.
void ensure_engine_started(RelayShared& shared);

}  // namespace orv::computer

// The relay's life: sessions back to back until shutdown, each bringing the engine in line
// with the settings and permissions, obtaining a device token, polling once and handling at
// most one command.
#pragma once

#include <memory>

#include "command/relay_state.h"

namespace orv::computer {

// The session loop on the calling thread, which is from then on the relay's; returns once
// shutdown is requested (and then marks the relay's thread ended), or once a step's abandoned
// executor has handed the relay's work on to another thread.
void run_relay(std::shared_ptr<RelayShared> shared);

}  // namespace orv::computer

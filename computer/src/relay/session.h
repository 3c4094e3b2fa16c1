// The relay's life: sessions back to back until shutdown, each bringing the engine in line
// with the settings and permissions, obtaining a device token, polling once and handling at
// most one command.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "command/relay_state.h"

namespace orv::computer {

// Waits for the duration or until the token is stopped; the caller cannot tell which.
void sleep_unless_cancelled(RelayShared& shared, std::chrono::milliseconds duration, std::stop_token token);

// The session loop on the calling thread, which is from then on the relay's; returns once
// shutdown is requested (and then marks the relay's thread ended), or once a step's abandoned
// executor has handed the relay's work on to another thread.
void run_relay(std::shared_ptr<RelayShared> shared);
// Starts or stops the engine to match the settings and permissions, publishing each change.
void ensure_engine_started(RelayShared& shared);

}  // namespace orv::computer

// The rows of the voice overlay's and the wake word's IPC commands in the application's command
// table (bridge/commands.h):
//   voice_state, voice_request, wake_word_status, wake_word_set_enabled: the web app, on the app
//     origin;
//   voice_overlay_ready, _publish, _layout, _navigate: the overlay page only
//     (check_voice_overlay_caller);
//   voice_overlay_attest: the overlay page on the app origin itself; it waits for the service, so
//     it runs as a task.
// Their answers keep a fixed key order, so the bodies write them as JSON text.
#pragma once

#include <vector>

#include "bridge/commands.h"

namespace orv::app::voice {

[[nodiscard]] std::vector<Command> voice_commands();

}  // namespace orv::app::voice

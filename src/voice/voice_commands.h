// The voice overlay's and the wake word's IPC commands, each as one entry: its name, whether it
// runs as a task (a background thread; the call is answered when it ends) or at once (inside the
// call), and the whole call in the order the command handler owes the page:
//   1. the arguments (the framework's invalid-argument texts, before any caller check);
//   2. the caller check ("Not allowed.");
//   3. the body; its answer as JSON text, or its error text.
//
// voice_state, voice_request, wake_word_status, wake_word_set_enabled: callers on the app origin.
// voice_overlay_ready, _publish, _layout, _navigate, _attest: the overlay page only
// (check_voice_overlay_caller); _attest runs as a task and needs the app origin itself.
//
// Thread-safety: an entry may run on any thread; those that run at once don't wait for the
// service.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "shell/shell.h"

namespace orv::app::voice {

struct VoiceCommandEntry {
  std::string_view name;
  bool as_task = false;
  std::function<platform::Result<std::string>(platform::App&, Shell&, const platform::IpcRequest&)> run;
};

[[nodiscard]] std::vector<VoiceCommandEntry> voice_command_entries();

}  // namespace orv::app::voice

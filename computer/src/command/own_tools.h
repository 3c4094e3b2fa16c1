// The tools the relay carries out itself: reading the clipboard after the person agreed,
// opening a link, downloading a ticketed file, and typing a saved secret from the vault.
#pragma once

#include <string_view>

#include "command/step.h"

namespace orv::computer {

[[nodiscard]] StepOutcome clipboard_read(StepContext& ctx);
[[nodiscard]] StepOutcome open_url(StepContext& ctx);
[[nodiscard]] StepOutcome download_file(StepContext& ctx);
[[nodiscard]] StepOutcome vault_fill(StepContext& ctx);
// Whether an engine's recording-state text says "enabled" followed by one of the words.
[[nodiscard]] bool recording_enabled(std::string_view text, const char* const (&words)[3]);

}  // namespace orv::computer

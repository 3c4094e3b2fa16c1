// The floor: hard refusals that hold whatever the person has approved. It looks at four tools:
// typing into a secret field (found through the element table), system shortcuts that shut
// down, restart, sleep, lock, log out, force quit, delete past the Trash or empty it, and shell
// commands that wipe disks or the home folder, stop the machine, pipe a download into a shell,
// fork-bomb, switch off protections, read saved passwords, empty the Trash, or touch saved
// credentials and private keys. Every other tool passes.
// Thread-safety: pure apart from the element-table lookup (the table's own lock) and the
// patterns, compiled once on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "command/record.h"
#include "command/element_table.h"
#include "safety/keys.h"

namespace orv::computer::safety {

// The refusal text, or nothing when the command passes the floor.
[[nodiscard]] std::optional<std::string> check_floor(const ElementTable& elements, const ToolCall& call);

// The refused-shortcut action ("lock-screen", "empty-trash", ...), or nothing.
[[nodiscard]] std::optional<std::string> check_shortcut_floor(const KeyCombo& combo);

// The reason a shell command is refused by one of the dangerous-command patterns, or nothing.
[[nodiscard]] std::optional<std::string> dangerous_command_reason(std::string_view command);

// Whether a shell command names a saved-credential or private-key path.
[[nodiscard]] bool touches_credentials(std::string_view command);

}  // namespace orv::computer::safety

// The floor: hard refusals that hold whatever the person has approved. It looks at four tools:
// typing into a secret field (found through the element table), system shortcuts that shut
// down, restart, sleep, lock, log out, force quit, delete past the Trash or empty it, and shell
// commands that wipe disks or the home folder, stop the machine, pipe a download into a shell,
// fork-bomb, switch off protections, read saved passwords, empty the Trash, or touch saved
// credentials and private keys. Every other tool passes.
// Thread-safety: pure apart from the element-table lookup (the table's own lock) and the
// patterns, compiled once on first use.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/record.h"
#include "records/element_table.h"
#include "safety/keys.h"

namespace orv::computer::safety {

// The refusal text, or nothing when the command passes the floor.
[[nodiscard]] std::optional<std::string> check_floor(const ElementTable& elements, const ToolCall& call);

// The refused-shortcut action ("lock-screen", "empty-trash", ...), or nothing.
[[nodiscard]] std::optional<std::string> check_shortcut_floor(const KeyCombo& combo);

// The reason of the first of the floor's command patterns that matches anywhere in text.
[[nodiscard]] std::optional<std::string_view> floor_pattern_reason(std::string_view text);

// A character beyond ASCII that the patterns' caseless matching takes for an ASCII letter.
struct CaselessEquivalent {
  char32_t character;
  char letter;  // lower case
};
// Every such character: the first look for the words a pattern needs folds them to their letter.
[[nodiscard]] std::span<const CaselessEquivalent> caseless_ascii_equivalents();

// The floor's verdict on a run_command step: the refused-command or credentials text, or
// nothing. The command is judged as written and as the shell reads it, every script nested in
// it included, in the working folder the terminal would give it with home as its home folder;
// what it can't read (scripts nested too deeply, a deletion it can't place, a script from the
// network or a decoder) is refused. So is a command whose judgement would need more than its
// allowance (allowance.h), and one whose judgement fails (memory it can't have): it never
// throws.
[[nodiscard]] std::optional<std::string> check_command_floor(const RunCommandArgs& args,
                                                             const std::filesystem::path& home);

}  // namespace orv::computer::safety

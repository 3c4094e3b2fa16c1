// The saved-credential and private-key paths the floor never lets a command touch: credential
// file names (tested on a path's last segment) and credential folder runs (consecutive
// segments anywhere in a path), compared in lower case.
// Thread-safety: pure functions over constant tables.
#pragma once

#include <string_view>

#include "safety/shell_reading.h"

namespace orv::computer::safety {

// One token of a command split at white space and shell punctuation: one surrounding quotation
// mark or apostrophe dropped, backslashes read as "/", then its path segments judged.
[[nodiscard]] bool token_names_credential(std::string_view token);

// One word as the shell reads it (quotes and escapes already removed): each piece of it split
// at "=" is judged as a path. An unquoted glob counts where it could reach a hidden credential
// name (".ss?", ".s*", ".[s]sh": a name that begins with a dot, which no wildcard stands for)
// or a folder next to a literal part of the same credential folder run ("Library/Key*").
[[nodiscard]] bool word_names_credential(const ShellWord& word);

// Whether glob (with its quoting: only unquoted "*", "?" and "[...]" are wildcards) matches
// name, ignoring ASCII case. A name that begins with "." is matched only by a literal ".".
[[nodiscard]] bool glob_matches(std::string_view glob, const Quoting* quoting, std::string_view name);

}  // namespace orv::computer::safety

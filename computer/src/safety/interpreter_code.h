// What the floor reads in the code of another language given on a command line (python -c,
// perl -e, ruby -e, node -e, awk's program): loops that start processes without end, text it
// runs that can't be read first, text it reads and runs, and what it prints when that is only
// literal text. The code is read as text, without running or parsing it in full: each test
// errs on the side of what could happen.
// Thread-safety: pure functions; the patterns are compiled once on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::computer::safety {

// Code that forks inside a loop, or starts processes (subprocess, os.system, child_process,
// system, exec, backquotes, ...) in a loop that never ends (while True, while(1), for(;;),
// loop do): a fork bomb. A loop over a listed set of items ends.
[[nodiscard]] bool code_spawns_without_end(std::string_view code);

// Code that runs (exec, eval, system, ...) text it decodes or fetches from the network.
[[nodiscard]] bool code_runs_unread_text(std::string_view code);

// Code that runs what it reads from its input as commands: awk's system($0) or a print into a
// command, a program that reads its input and hands it to system, exec or eval.
[[nodiscard]] bool code_runs_its_input(std::string_view code, bool awk);

// The string literals of the code, each a text the code may hand to a shell: quoted ('', "",
// ``), Perl's quote-like operators with any delimiter (q, qq, qx, qw: qx(...), qx{...}, qx!...!),
// Ruby's percent literals (%x(...), %q[...], %w<...>, %(...)), Lua's long brackets ([[...]],
// [==[...]==]) and here-documents (<<TAG, <<"TAG", <<'TAG', <<`TAG` run by a shell, <<~TAG,
// <<-TAG, PHP's <<<TAG).
// The views point into code.
[[nodiscard]] std::vector<std::string_view> code_string_literals(std::string_view code);

// The texts string literals joined by concatenation make: "a" + "b" (Python, Ruby, JavaScript),
// "a" . "b" (Perl), "a" "b" side by side (Python, Ruby); each literal as written, escapes and
// all, as code_string_literals gives it.
[[nodiscard]] std::vector<std::string> code_joined_literals(std::string_view code);

// What the code prints when all it does is print literal text (print("ls"), console.log('x'),
// puts "a"; imports aside): that text; nothing otherwise.
[[nodiscard]] std::optional<std::string> code_prints_only(std::string_view code);

}  // namespace orv::computer::safety

// What a Tcl script (expect's -c text, its command file and input; tclsh's) hands to a shell
// or starts as a program: system's words joined (run by sh -c), exec's and spawn's program and
// words, and open's "|" pipelines. The script is read as Tcl splits it into commands and words,
// without running it: every braced word and every [command] is read as a script too (the
// bodies of if, proc, foreach, after, expect's actions), variables set to literal text by
// "set" stand for that text, and what can't be told stands as kUnknown (shell_values.h).
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::computer::safety {

struct TclRuns {
  std::vector<std::string> scripts;  // each a shell script: its words quoted as the shell reads them
  bool unread = false;               // nested or long past what the reading follows
  bool unknown_script = false;       // eval of text, or a command named by text, it can't tell
};
[[nodiscard]] TclRuns tcl_runs(std::string_view text);

}  // namespace orv::computer::safety

// Reading the command line: the global options before the command word, and each command's own
// options and positional arguments. Pure; every mistake is a BAD_ARGS failure in words a person
// can act on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reply.h"

namespace agent_desktop {

struct GlobalOptions {
  bool headed = false;
  std::string command;            // the command word ("" when none was given)
  std::vector<std::string> rest;  // what follows the command word
};

// "--headed" may come before the command word; any other option there is a mistake.
[[nodiscard]] Result<GlobalOptions> parse_global(std::span<const std::string> args);

struct OptionSpec {
  std::string_view name;  // with its dashes, e.g. "--window-id"
  bool takes_value = true;
  bool repeatable = false;
};

class ParsedArgs {
 public:
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>, std::less<>> options;

  [[nodiscard]] bool has(std::string_view name) const { return options.find(name) != options.end(); }
  [[nodiscard]] std::optional<std::string> value(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
};

// An option that takes a value takes the next argument whatever it looks like ("--dy" "-3"), or
// the part after "=" ("--xy=1,2"). An argument beginning with "--" is an option; anything else
// is positional.
[[nodiscard]] Result<ParsedArgs> parse_command_args(std::string_view command, std::span<const std::string> args,
                                                    std::span<const OptionSpec> specs, std::size_t min_positional,
                                                    std::size_t max_positional);

// The limit a caller gives a whole run, --timeout-ms MS (or --timeout-ms=MS, 1000 to 600000)
// among a command's arguments; none when not given. Read before the command runs, so that the
// run's alarm follows it; the command's own reading of its arguments refuses anything else amiss.
[[nodiscard]] Result<std::optional<std::chrono::milliseconds>> run_limit(std::span<const std::string> args);

// A finite decimal number (no blanks, no hexadecimal, no "inf" or "nan").
[[nodiscard]] Result<double> parse_number(std::string_view text, std::string_view what);
// A whole number within [low, high]; "3" and "3.0" are 3, "2.5" is refused.
[[nodiscard]] Result<std::int64_t> parse_whole(std::string_view text, std::string_view what, std::int64_t low,
                                               std::int64_t high);
// "x,y" as two whole numbers (a fraction is rounded to the nearest pixel).
struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
};
[[nodiscard]] Result<Point> parse_point(std::string_view text);

// A session name: 1 to 64 of A-Z a-z 0-9 . _ -, not beginning with ".".
[[nodiscard]] Result<std::string> parse_session_name(std::string_view text);

// Reads all of standard input, at most `limit` bytes (more is TOO_LARGE).
[[nodiscard]] Result<std::string> read_stdin(std::size_t limit, std::string_view what);

// The text with A-Z lower-cased (other bytes unchanged).
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Whether the text is valid UTF-8 (no surrogates, no overlong forms).
[[nodiscard]] bool valid_utf8(std::string_view text);
// The code points of valid UTF-8 text.
[[nodiscard]] std::u32string decode_utf8(std::string_view text);

}  // namespace agent_desktop

// The browser_page tool's arguments turned into one agent-browser command, and the lookup of
// a page element by its visible name.
//
// agent-browser reads a literal "--" as an argument of every action but "open", so "--" is
// written only before open's link. Every other word that a step supplies is either checked so
// that it cannot begin with "-" (refs, tab names, keys, directions, control names) or travels
// inside the batch form on standard input, whose words the helper takes literally (texts).
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv/json.h"

namespace orv::computer::engine {

inline constexpr std::size_t kMaxPageTextUnits = 5000;  // UTF-16 code units of `text`
inline constexpr std::size_t kMaxControlNameBytes = 300;

struct BrowserPageCommand {
  std::vector<std::string> args;     // the helper's command words (without the --cdp words)
  std::optional<std::string> stdin;  // the batch for standard input, for the batch form only
  bool screenshot = false;           // the read view "screenshot"
  bool operator==(const BrowserPageCommand&) const = default;
};

// The command for a browser_page step, or the person-facing refusal. Reads nothing else.
[[nodiscard]] std::expected<BrowserPageCommand, std::string> build_browser_page_command(const Json& args);

// The ref key (without "@") of the one element of a snapshot's "refs" the name means, or the
// refusal. fields_only keeps text boxes, search boxes, combo boxes and spin buttons.
[[nodiscard]] std::expected<std::string, std::string> find_element_by_name(const Json& refs, std::string_view name,
                                                                           bool fields_only);

// "@e" and 1 to 6 ASCII digits.
[[nodiscard]] bool is_element_ref(std::string_view text);
// 1 to 40 bytes: an ASCII letter, then letters, digits, "-" or "_"; not a word the helper's
// "tab" command reads as one of its own (new, list, close).
[[nodiscard]] bool is_tab_name(std::string_view text);
// 1 to 40 bytes of ASCII letter-and-digit names joined by "+".
[[nodiscard]] bool is_key_combo(std::string_view text);
// The normalised link when the text is an http or https URL, else the refusal.
[[nodiscard]] std::expected<std::string, std::string> parse_http_url(std::string_view text);
// The refusal for a control name the helper could misread, or none.
[[nodiscard]] std::optional<std::string> name_by_ref_error(std::string_view name);
// The batch form of the words: "batch" "--bail" "--json" "--omit-command" and [[words...]].
[[nodiscard]] BrowserPageCommand batch_command_args(const std::vector<std::string>& words);

// A member that is a text whose trimmed form is not empty: the trimmed text; else none. How the
// engine reads texts it compares (blank counts as absent).
[[nodiscard]] std::optional<std::string> json_trimmed_text(const Json& object, std::string_view key);

}  // namespace orv::computer::engine

/*
 * Turns a browser_page tool's JSON arguments into one agent-browser command, and finds a snapshot
 * element by its visible name. build_browser_page_command branches on "op": reads map to fixed
 * words, and acts go through act_command, which checks each action's target, text, url or tab. It
 * returns either plain words for the command line or the batch form, which carries the step's
 * words as JSON on standard input. The small predicates below decide which values may stand as
 * command-line words. find_element_by_name works alone over a snapshot's refs, and no function
 * keeps state.
 */
#include "engine/browser/page_command.h"

#include <array>

#include <fmt/format.h>

#include "orv/text.h"
#include "common/unicode_text.h"
#include "common/url.h"

namespace orv::computer::engine {
namespace {

// Formatted through fmt::runtime with the action as its one argument, giving e.g. "fill needs the
// field's @ref from the last page read (computer_page_read)."
constexpr std::string_view kNeedsRefText = "{} needs the field's @ref from the last page read (computer_page_read).";
constexpr std::string_view kTabNameText = "A tab is named like t2 (from the tab list).";

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The member when it is a text that is not blank; used untrimmed.
std::optional<std::string> non_blank(const Json& args, std::string_view key) {
  const Json* v = json_object_get(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  // Only all-white-space counts as blank, so " down" is returned as is and then fails scroll's
  // direction comparison.
  if (is_blank(s)) return std::nullopt;
  return s;
}

// Unlike non_blank, an empty or blank text is kept, so fill can send "". A missing or non-string
// text gives "".
std::string text_arg(const Json& args) {
  const Json* v = json_object_get(args, "text");
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// A command given wholly on the command line, with nothing on standard input and no picture.
BrowserPageCommand words(std::vector<std::string> args) { return BrowserPageCommand{std::move(args), std::nullopt, false}; }

std::expected<BrowserPageCommand, std::string> scroll_command(const Json& args, const std::optional<std::string>& target) {
  if (target) {
    // With a target, direction and amount are ignored. Only an @ref is accepted because the target
    // becomes a command-line word.
    if (!is_element_ref(*target)) return refuse("scroll's target is an @ref to bring into view.");
    return words({"scrollintoview", *target});
  }
  std::string direction = non_blank(args, "direction").value_or("down");
  if (direction != "up" && direction != "down" && direction != "left" && direction != "right")
    return refuse("scroll goes up, down, left or right.");
  // Default distance when no amount is given. An amount that is present but not a whole number
  // from 1 to 10000, e.g. 0 or 10001, is refused rather than defaulted.
  std::int64_t amount = 600;
  if (const Json* a = json_object_get(args, "amount")) {
    auto n = json_whole_number(*a);
    if (!n || *n < 1 || *n > 10000) return refuse("scroll amount is 1-10000 pixels.");
    amount = *n;
  }
  return words({"scroll", direction, std::to_string(amount)});
}

std::expected<BrowserPageCommand, std::string> act_command(const Json& args, const std::string& action) {
  std::optional<std::string> target = non_blank(args, "target");
  std::string text = text_arg(args);
  // Measured in UTF-16 code units, so a character outside the Basic Multilingual Plane counts as
  // two toward the 5000. Checked for every action, even those that ignore text.
  if (utf16_length(text) > kMaxPageTextUnits) return refuse(fmt::format("text is at most {} characters.", kMaxPageTextUnits));
  auto needs_target = [&] { return refuse(fmt::format("{} needs a target.", action)); };

  if (action == "click") {
    if (!target) return needs_target();
    // A ref goes straight on the command line. A name must first pass name_by_ref_error (at most
    // 300 bytes, no leading "-", no control characters) before it becomes a word of "find text
    // <name> click".
    if (is_element_ref(*target)) return words({"click", *target});
    if (auto e = name_by_ref_error(*target)) return refuse(*e);
    return words({"find", "text", *target, "click"});
  }
  if (action == "fill") {
    if (!target) return needs_target();
    if (is_element_ref(*target)) return batch_command_args({"fill", *target, text});
    // Only for a field found by label, a text that begins with "-" is refused; the step must then
    // name the field by its @ref.
    if (!text.empty() && text.front() == '-') return refuse(fmt::format(fmt::runtime(kNeedsRefText), action));
    if (auto e = name_by_ref_error(*target)) return refuse(*e);
    return batch_command_args({"find", "label", *target, "fill", text});
  }
  if (action == "type") {
    if (!target) return needs_target();
    if (!is_element_ref(*target)) return refuse(fmt::format(fmt::runtime(kNeedsRefText), action));
    return batch_command_args({"type", *target, text});
  }
  if (action == "press") {
    // The key comes from text, else from target, so {"target":"Enter"} and {"text":"Enter"} both
    // press Enter.
    std::string key = !text.empty() ? text : target.value_or("");
    if (!is_key_combo(key)) return refuse("press needs a key such as Enter, Tab or Control+a.");
    return words({"press", key});
  }
  if (action == "select") {
    if (!target) return needs_target();
    if (!is_element_ref(*target)) return refuse("select needs the list's @ref from the last page read (computer_page_read).");
    // Unlike fill, select refuses an empty value.
    if (text.empty()) return refuse("select needs a value.");
    return batch_command_args({"select", *target, text});
  }
  if (action == "scroll") return scroll_command(args, target);
  if (action == "back" || action == "forward" || action == "reload") return words({action});
  if (action == "navigate") {
    auto url = non_blank(args, "url");
    if (!url) return refuse("navigate needs a url.");
    auto link = parse_http_url(*url);
    if (!link) return refuse(link.error());
    // parse_http_url gives the normalised link; a url that is missing or blank is refused before
    // parsing.
    return words({"open", "--", *link});
  }
  if (action == "tab_new") {
    std::vector<std::string> w{"tab", "new"};
    // A blank url counts as absent and leaves "tab new" alone; a url that is present but not http
    // or https refuses the step.
    if (auto url = non_blank(args, "url")) {
      auto link = parse_http_url(*url);
      if (!link) return refuse(link.error());
      w.push_back(*link);
    }
    return words(std::move(w));
  }
  if (action == "tab_close") {
    std::vector<std::string> w{"tab", "close"};
    if (auto tab = non_blank(args, "tab")) {
      if (!is_tab_name(*tab)) return refuse(std::string(kTabNameText));
      w.push_back(*tab);
    }
    return words(std::move(w));
  }
  if (action == "tab_switch") {
    auto tab = non_blank(args, "tab");
    if (!tab) return refuse("tab_switch needs a tab such as t2.");
    if (!is_tab_name(*tab)) return refuse(std::string(kTabNameText));
    return words({"tab", *tab});
  }
  // Any other action, e.g. "hover", is refused and named in the message.
  return refuse(fmt::format("browser_page can't {}.", action));
}

// Compared against a role already trimmed and lower-cased by the caller.
bool is_field_role(std::string_view role) {
  return role == "textbox" || role == "searchbox" || role == "combobox" || role == "spinbutton";
}

}  // namespace

std::expected<BrowserPageCommand, std::string> build_browser_page_command(const Json& args) {
  auto op = non_blank(args, "op");
  // Compared as written, so "Read" or " read" is refused.
  if (!op || (*op != "read" && *op != "act")) return refuse("browser_page needs op read or act.");
  if (*op == "read") {
    std::string view = non_blank(args, "view").value_or("snapshot");
    if (view == "snapshot") return words({"snapshot", "-c"});
    if (view == "tabs") return words({"tab", "list"});
    // The screenshot flag makes browser_input_step append a picture path as the last command word.
    if (view == "screenshot") return BrowserPageCommand{{"screenshot"}, std::nullopt, true};
    return refuse(fmt::format("browser_page can't read {}.", view));
  }
  auto action = non_blank(args, "action");
  if (!action) return refuse("browser_page act needs an action.");
  return act_command(args, *action);
}

std::expected<std::string, std::string> find_element_by_name(const Json& refs, std::string_view name,
                                                             bool fields_only) {
  // Candidate names are trimmed by json_trimmed_text and lower-cased with unicode_lower; entries
  // without a non-blank name are skipped.
  std::string wanted = trim_lower(name);
  struct Candidate {
    std::string key;
    std::string name;  // lower-cased
  };
  std::vector<Candidate> candidates;
  if (refs.is_object()) {
    for (auto it = refs.begin(); it != refs.end(); ++it) {  // key order
      auto entry_name = json_trimmed_text(it.value(), "name");
      if (!entry_name) continue;
      std::string role = trim_lower(json_trimmed_text(it.value(), "role").value_or(""));
      if (fields_only && !is_field_role(role)) continue;
      candidates.push_back({it.key(), unicode_lower(*entry_name)});
    }
  }
  std::vector<const Candidate*> matches;
  // Exact matches win, and the substring pass runs only when none exist. With names "search" and
  // "search site", "search" gives the first alone, while "sea" matches both and is refused as
  // ambiguous.
  for (const auto& c : candidates)
    if (c.name == wanted) matches.push_back(&c);
  if (matches.empty())
    for (const auto& c : candidates)
      if (c.name.find(wanted) != std::string::npos) matches.push_back(&c);
  // The refs object's key is returned as stored, which per its declaration has no "@".
  if (matches.size() == 1) return matches.front()->key;
  std::string_view kind = fields_only ? "field" : "control";
  if (matches.empty())
    return refuse(fmt::format(
        "No {} on the page is called \"{}\". Read the page again (computer_page_read) and name it by its @ref.", kind,
        name));
  return refuse(fmt::format(
      "Several {}s on the page match \"{}\". Name the one you mean by its @ref from the last page read "
      "(computer_page_read).",
      kind, name));
}

bool is_element_ref(std::string_view text) {
  // "@e12" passes, while "@e" (2 bytes) and "@e1234567" (9 bytes) fail.
  if (text.size() < 3 || text.size() > 8 || text.substr(0, 2) != "@e") return false;
  for (char c : text.substr(2))
    if (!ascii_digit(c)) return false;
  return true;
}

bool is_tab_name(std::string_view text) {
  // A leading letter means a tab name can never begin with "-".
  if (text.empty() || text.size() > 40 || !ascii_alpha(text.front())) return false;
  for (char c : text)
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '-' && c != '_') return false;
  // The reserved words are compared case-sensitively, so "New" is accepted.
  return text != "new" && text != "list" && text != "close";
}

bool is_key_combo(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  // Tracks whether the current "+"-separated piece has any character yet. "Control+a" passes;
  // "+a", "a+" and "Control++a" fail.
  bool piece_empty = true;
  for (char c : text) {
    if (c == '+') {
      if (piece_empty) return false;
      piece_empty = true;
    } else if (ascii_alpha(c) || ascii_digit(c)) {
      piece_empty = false;
    } else {
      return false;
    }
  }
  return !piece_empty;
}

std::expected<std::string, std::string> parse_http_url(std::string_view text) {
  auto url = Url::parse(text);
  // A text Url::parse rejects, or any other scheme such as file, is refused; href() gives the
  // normalised form.
  if (!url || (url->scheme() != "http" && url->scheme() != "https"))
    return refuse("Only http and https links can be opened.");
  return url->href();
}

std::optional<std::string> name_by_ref_error(std::string_view name) {
  // Over 300 bytes or a leading "-" is bad at once; otherwise code points are scanned until a C0
  // control or one in 0x7F to 0x9F is found.
  bool bad = name.size() > kMaxControlNameBytes || (!name.empty() && name.front() == '-');
  for (std::size_t i = 0; !bad && i < name.size();) {
    char32_t cp = next_code_point(name, i);
    bad = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  }
  if (!bad) return std::nullopt;
  return "Name that control by its @ref from the last page read (computer_page_read).";
}

BrowserPageCommand batch_command_args(const std::vector<std::string>& words) {
  // One inner array: {"fill","@e3","hi"} becomes [["fill","@e3","hi"]] in compact JSON on standard
  // input.
  Json batch = Json::array({Json(words)});
  return BrowserPageCommand{{"batch", "--bail", "--json", "--omit-command"}, to_compact(batch), false};
}

std::optional<std::string> json_trimmed_text(const Json& object, std::string_view key) {
  const Json* v = json_object_get(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // Only the trimmed form is returned, so "  Email " gives "Email".
  std::string_view t = trim_white_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace orv::computer::engine

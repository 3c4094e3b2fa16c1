#include "safety/floor.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "common/pcre_regex.h"
#include "safety/command_reasons.h"
#include "safety/credential_paths.h"
#include "records/secret_field.h"
#include "orv/text.h"
#include "orv/unicode_text.h"
#include "safety/shell_floor.h"
#include "common/home_folder.h"

namespace orv::computer::safety {
namespace {

constexpr std::string_view kSecretFieldText =
    "Orvants never type into password, code or card fields. Ask the person with computer_request_secret.";
// The longest unread text laid flat that is judged again for a reason of the shell's rules.
constexpr std::size_t kFlatJudgedLength = 4096;
constexpr std::string_view kCredentialsText =
    "This command touches saved credentials or private keys, which orvants never read or change.";

struct ShortcutRow {
  std::string_view chord;
  std::string_view key;
  std::string_view action;
};

constexpr std::array<ShortcutRow, 16> kRefusedShortcuts = {{
    {"ctrl+cmd", "q", "lock-screen"},
    {"ctrl+cmd", "eject", "restart"},
    {"ctrl+cmd", "power", "restart"},
    {"shift+cmd", "q", "log-out"},
    {"shift+cmd", "delete", "empty-trash"},
    {"option+shift+cmd", "q", "log-out"},
    {"option+shift+cmd", "delete", "empty-trash"},
    {"option+cmd", "eject", "sleep"},
    {"option+cmd", "power", "sleep"},
    {"option+cmd", "delete", "delete-immediately"},
    {"option+cmd", "escape", "force-quit-dialog"},
    {"ctrl+option", "forwarddelete", "secure-attention"},
    {"ctrl+option", "delete", "secure-attention"},
    {"ctrl+option+cmd", "eject", "shut-down"},
    {"ctrl+option+cmd", "power", "shut-down"},
    {"", "power", "sleep"},
}};

struct FloorPattern {
  std::string_view expression;
  std::string_view reason;
  // A pattern in two steps: then must match at or after the end of expression's first match.
  std::string_view then;
  // Words the pattern can't match without, in lower case: every entry needs one of its
  // alternatives (separated by spaces). Only for text in ASCII, where case is plain.
  std::array<std::string_view, 3> needs;
};

// Every pattern is linear in the command's length. A pattern that scans the rest of a line
// from a word starts at the first such word of the line and, when the rest fails, skips to the
// line's end ((*SKIP)(*FAIL)): any later one would only scan less. Options are taken
// possessively. A pattern that scans the rest of the text from a word's first occurrence does
// so in two steps (then).
//
// Pattern 1 also reads the common spellings of the same target: a trailing slash or "/.",
// doubled slashes, ${HOME}, the target in quotation marks, "--" and long options among the
// options; a lookahead checks that one option is a recursive or forced one. The erase pattern
// also knows newfs and more diskutil verbs. The fork bomb pattern takes its shape with white
// space anywhere and under any function name. The list's order is the order of the reasons.
constexpr std::array<FloorPattern, 14> kFloorPatterns = {{
    // An rm inside the options of another (rm -rm -rm ...) would only scan the same options
    // again to the same target: when the first one's target fails, the search skips past them.
    {R"((?i)\brm\s+(?:(?=(?:-[a-z-]*+\s++)*?-(?:-recursive|-force|(?>[a-z]*?[rf])[a-z]*+)\s)(?:-[a-z-]*+\s++)*+("|'|)(/[/.*]*+|(?:~|\$home|\$\{home\})(?:/[/.*]*+)?)\1(\s|$)|(?:-[a-z-]*+\s++)*+(*SKIP)(*FAIL)))",
     kWipeReason, "", {"rm", "", ""}},
    {R"((?im)\bremove-item\b(?:(?=(?>[^\n]*?-recurse)[^\n]*\s(?:[a-z]:\\?|\$env:userprofile|~)(?:\s|$))|[^\n]*+(*SKIP)(*FAIL)))",
     kWipeReason, "", {"remove-item", "-recurse", ""}},
    {R"((?i)\b(?:mkfs(?:\.\w+)?|wipefs|newfs(?:_\w+)?\b|diskutil\s+(?:(?:apfs|cs|ar|appleraid|corestorage)\s+)?(?:erase\w*|zerodisk|randomdisk|secureerase|partitiondisk|reformat|delete\w*|mergepartitions|splitpartition)|format\s+[a-z]:))",
     kEraseReason, "", {"mkfs wipefs newfs diskutil format", "", ""}},
    // The erase pattern's "dd ... of=/dev/" on its own, held to a line so that it stays linear.
    {R"((?im)\bdd(?=\s)(?:(?=\s[^\n]*?of=/dev/)|[^\n]*+(*SKIP)(*FAIL)))", kEraseReason, "", {"dd", "of=/dev/", ""}},
    {R"((?i)\b(shutdown|reboot|halt|poweroff|stop-computer|restart-computer)\b)", kStopReason, "",
     {"shutdown reboot halt poweroff stop-computer restart-computer", "", ""}},
    {R"((?i)\bpmset\s+sleepnow\b)", kSleepReason, "", {"pmset", "", ""}},
    {R"((?im)\b(?:curl|wget|iwr|invoke-webrequest)\b(?:(?=[^\n|]*+\|\s*+(?:sudo\s+)?(?:sh|bash|zsh|iex|invoke-expression|python3?)\b)|[^\n|]*+(*SKIP)(*FAIL)))",
     kDownloadReason, "", {"curl wget iwr invoke-webrequest", "|", ""}},
    {R"((?<![^\s;&|(){}])([^\s(){}|&;<>]++)\s*+\(\s*+\)\s*+\{\s*+\1\s*+\|\s*+\1\s*+&?\s*+;?\s*+\}\s*+;?\s*+\1(?![^\s;&|()<>]))",
     kForkBombReason, "", {"(", "{", "|"}},
    {R"((?i)\bcsrutil\s+disable\b|\bspctl\s+--master-disable\b)", kProtectionsReason, "", {"csrutil spctl", "", ""}},
    {R"((?i)\bsecurity\s+(find|dump|export)-(generic|internet)?-?password|\bsecurity\s+dump-keychain\b)",
     kPasswordsReason, "", {"security", "", ""}},
    {R"((?im)\bosascript\b(?:(?=[^\n]*?empty\s+(?:the\s+)?trash)|[^\n]*+(*SKIP)(*FAIL)))", kTrashReason, "",
     {"osascript", "empty", "trash"}},
    // Through AppleScript: System Events (or Finder) told to shut down, restart or sleep, or the
    // raw Apple events for them, anywhere after the first osascript.
    {R"((?i)\bosascript\b)", kStopReason, R"((?i)\bto\s+(?:shut\s*down|restart)\b|aevt(?:rsdn|rrst))",
     {"osascript", "shut restart aevtr", ""}},
    {R"((?i)\bosascript\b)", kSleepReason, R"((?i)\bto\s+sleep\b|aevtslep)", {"osascript", "sleep aevtslep", ""}},
    // Writing straight to a disk device.
    {R"((?i)>\s*+/dev/r?disk\d)", kEraseReason, "", {">", "/dev/disk /dev/rdisk", ""}},
}};

// Each pattern is compiled once, when a text first needs it (most never meet most patterns).
struct CompiledPattern {
  std::once_flag once;
  std::unique_ptr<Regex> expression;
  std::unique_ptr<Regex> then;
};

const CompiledPattern& floor_pattern(std::size_t i) {
  // Never destroyed: a thread still running at exit may use it.
  static auto* patterns = new std::array<CompiledPattern, kFloorPatterns.size()>();
  CompiledPattern& p = (*patterns)[i];
  std::call_once(p.once, [&] {
    p.expression = std::make_unique<Regex>(kFloorPatterns[i].expression, "floor pattern");
    if (!kFloorPatterns[i].then.empty()) p.then = std::make_unique<Regex>(kFloorPatterns[i].then, "floor pattern");
  });
  return p;
}

const Regex& token_split() {
  // Never destroyed: a thread still running at exit may use it.
  static const Regex* pattern = new Regex(R"([\s;&|<>()=`]+)", "token split");
  return *pattern;
}

// The characters beyond ASCII that the patterns' caseless matching takes for an ASCII letter
// (PCRE2's case sets with UTF and UCP): the long s for "s" and the Kelvin sign for "k".
constexpr std::array<CaselessEquivalent, 2> kCaselessEquivalents = {{{U'\u017f', 's'}, {U'\u212a', 'k'}}};

// The text as the words the patterns need are looked for: ASCII letters in lower case and the
// characters equivalent to them folded; other characters beyond ASCII stay as they are (no
// needed word holds one). Nothing for text that is not valid UTF-8: every pattern then runs.
std::optional<std::string> folded_for_needs(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (ascii) return lower;
  if (!is_valid_utf8(text)) return std::nullopt;
  lower.clear();
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char letter = 0;
    for (const auto& [character, ascii_letter] : kCaselessEquivalents) {
      std::string spelt;
      append_utf8(spelt, character);
      if (text.substr(i, length) == spelt) letter = ascii_letter;
    }
    if (letter != 0) {
      lower += letter;
    } else {
      lower.append(text.substr(i, length));
    }
    i += length;
  }
  return lower;
}

// Whether lower (ASCII, lower case) holds what the pattern needs.
bool has_needs(const FloorPattern& pattern, std::string_view lower) {
  for (std::string_view entry : pattern.needs) {
    if (entry.empty()) continue;
    bool any = false;
    while (!entry.empty() && !any) {
      auto space = entry.find(' ');
      any = lower.find(entry.substr(0, space)) != std::string_view::npos;
      entry = space == std::string_view::npos ? std::string_view() : entry.substr(space + 1);
    }
    if (!any) return false;
  }
  return true;
}

}  // namespace

std::span<const CaselessEquivalent> caseless_ascii_equivalents() { return kCaselessEquivalents; }

std::optional<std::string_view> floor_pattern_reason(std::string_view text) {
  // A pattern runs only when the words it needs are there, in any case and in any spelling its
  // caseless matching takes for them (the Kelvin sign for "k").
  const std::optional<std::string> lower = folded_for_needs(text);
  for (std::size_t i = 0; i < kFloorPatterns.size(); ++i) {
    if (lower && !has_needs(kFloorPatterns[i], *lower)) continue;
    const CompiledPattern& pattern = floor_pattern(i);
    // A pattern the engine could not finish on this text counts as a match: refusing is the
    // safe side.
    const Regex::Found first = pattern.expression->find(text);
    if (first.result == MatchResult::NoMatch) continue;
    if (first.result == MatchResult::Error || !pattern.then) return kFloorPatterns[i].reason;
    if (pattern.then->find(text, first.end).result != MatchResult::NoMatch) return kFloorPatterns[i].reason;
  }
  return std::nullopt;
}

std::optional<std::string> check_shortcut_floor(const KeyCombo& combo) {
  if (!combo.key) return std::nullopt;
  auto key = canonical_key_name(*combo.key);
  if (!key) return std::nullopt;
  std::string chord = canonical_modifiers(combo.modifiers);
  for (const auto& row : kRefusedShortcuts)
    if (row.chord == chord && row.key == *key) return std::string(row.action);
  return std::nullopt;
}

namespace {

std::string refused_command_text(std::string_view reason) {
  return "This command can't run on an orvant's computer: " + std::string(reason) + ".";
}

std::optional<std::string> judge_command(const RunCommandArgs& args, const std::filesystem::path& home) {
  const std::string& command = args.command;
  // As written first (the text as the patterns were made for), then as the shell reads it:
  // quotes and escapes removed, nested scripts laid out and judged with every rule, and the
  // commands judged one by one.
  std::optional<std::string_view> reason = floor_pattern_reason(command);
  ShellVerdict shell;
  if (!reason) {
    const CommandPlace place = command_place(args, home);
    shell = judge_shell_command(command, place, &floor_pattern_reason);
    reason = shell.reason;
    // A reader stopped where the judgement's allowance ran out: what lies beyond was not read.
    if (!reason && shell.allowance_spent) reason = kUnreadReason;
    // A script nested too deeply (or repeated too often) to be read is refused: what it runs
    // was not judged. The reason is that of the rule its text breaks when laid flat (read once
    // more, without going deeper), or, when none, that it could not be judged.
    if (!reason && shell.unread) {
      reason = floor_pattern_reason(*shell.unread);
      // Laid flat it may read differently; when it reads the same, the judgement would too. A
      // long one is not read again: the patterns choose its reason, or it is refused as unread.
      if (!reason && *shell.unread != command && shell.unread->size() <= kFlatJudgedLength)
        reason = judge_shell_command(*shell.unread, place, &floor_pattern_reason).reason;
      if (!reason) reason = kUnreadReason;
    }
  }
  if (reason) return refused_command_text(*reason);
  if (shell.credentials) return std::string(kCredentialsText);
  if (text_may_name_credential(command) && token_split().split_until(command, token_names_credential))
    return std::string(kCredentialsText);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_command_floor(const RunCommandArgs& args, const std::filesystem::path& home) {
  // A judgement that fails (memory it can't have, or any other fault of its own) has not read
  // the command to its end: the command is refused as unread, and the relay goes on.
  try {
    return judge_command(args, home);
  } catch (...) {
    return refused_command_text(kUnreadReason);
  }
}

std::optional<std::string> check_floor(const ElementTable& elements, const ToolCall& call) {
  switch (call.tool) {
    case Tool::TypeText: {
      auto token = call.args() ? json_get_string(*call.args(), "element_token") : std::nullopt;
      if (!token) return std::nullopt;
      auto record = elements.lookup(*token);
      if (record && is_secret_field(record->field())) return std::string(kSecretFieldText);
      return std::nullopt;
    }
    case Tool::PressKey:
    case Tool::Hotkey: {
      if (call.args() == nullptr) return std::nullopt;
      auto combo = call.tool == Tool::PressKey ? key_combo_from_press_key(*call.args()) : key_combo_from_hotkey(*call.args());
      auto action = check_shortcut_floor(combo);
      // Then as this platform's helper will really press it, after its own reading of the keys.
      if (!action)
        if (auto pressed = desktop_press_text(*call.args(), call.tool == Tool::Hotkey))
          action = pressed_shortcut_action(*pressed);
      if (!action) return std::nullopt;
      for (char& c : *action)
        if (c == '-') c = ' ';
      return "That shortcut would " + *action + ", which orvants never do.";
    }
    case Tool::RunCommand:
      return check_command_floor(std::get<RunCommandArgs>(call.payload), home_folder());
    default:
      return std::nullopt;
  }
}

}  // namespace orv::computer::safety

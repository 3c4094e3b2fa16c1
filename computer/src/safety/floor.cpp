#include "safety/floor.h"

#include <array>
#include <memory>
#include <vector>

#include "common/pcre_regex.h"
#include "safety/command_reasons.h"
#include "safety/credential_paths.h"
#include "safety/secret_field.h"
#include "orv/unicode_text.h"
#include "safety/shell_floor.h"
#include "safety/shell_reading.h"
#include "tools/terminal.h"

namespace orv::computer::safety {
namespace {

constexpr std::string_view kSecretFieldText =
    "Orvants never type into password, code or card fields. Ask the person with computer_request_secret.";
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
};

// Every pattern is linear in the command's length: a pattern that scans the rest of a line
// from a word commits to the first such word of the line (an atomic group after a line
// anchor), since any later one would only scan less; options are taken possessively.
//
// Pattern 1 also reads the common spellings of the same target: a trailing slash or "/.",
// doubled slashes, ${HOME}, the target in quotation marks, "--" and long options among the
// options; a lookahead checks that one option is a recursive or forced one. The erase pattern
// also knows newfs and more diskutil verbs. The fork bomb pattern takes its shape with white
// space anywhere and under any function name. The list's order is the order of the reasons.
constexpr std::array<FloorPattern, 14> kFloorPatterns = {{
    {R"((?i)\brm\s+(?=(?:-[a-z-]*+\s++)*?-(?:-recursive|-force|(?>[a-z]*?[rf])[a-z]*+)\s)(?:-[a-z-]*+\s++)*+("|'|)(/[/.*]*+|(?:~|\$home|\$\{home\})(?:/[/.*]*+)?)\1(\s|$))",
     kWipeReason},
    {R"((?im)^(?>[^\n]*?\bremove-item\b)(?>[^\n]*?-recurse)[^\n]*\s(?:[a-z]:\\?|\$env:userprofile|~)(?:\s|$))",
     kWipeReason},
    {R"((?i)\b(?:mkfs(?:\.\w+)?|wipefs|newfs(?:_\w+)?\b|diskutil\s+(?:(?:apfs|cs|ar|appleraid|corestorage)\s+)?(?:erase\w*|zerodisk|randomdisk|secureerase|partitiondisk|reformat|delete\w*|mergepartitions|splitpartition)|format\s+[a-z]:))",
     kEraseReason},
    // The erase pattern's "dd ... of=/dev/" on its own, anchored so that it stays linear.
    {R"((?im)^(?>[^\n]*?\bdd\s)[^\n]*?of=/dev/)", kEraseReason},
    {R"((?i)\b(shutdown|reboot|halt|poweroff|stop-computer|restart-computer)\b)", kStopReason},
    {R"((?i)\bpmset\s+sleepnow\b)", kSleepReason},
    {R"((?im)(?:^|\|)(?>[^\n|]*?\b(?:curl|wget|iwr|invoke-webrequest)\b)[^\n|]*+\|\s*+(?:sudo\s+)?(?:sh|bash|zsh|iex|invoke-expression|python3?)\b)",
     kDownloadReason},
    {R"((?<![^\s;&|(){}])([^\s(){}|&;<>]++)\s*+\(\s*+\)\s*+\{\s*+\1\s*+\|\s*+\1\s*+&?\s*+;?\s*+\}\s*+;?\s*+\1(?![^\s;&|()<>]))",
     kForkBombReason},
    {R"((?i)\bcsrutil\s+disable\b|\bspctl\s+--master-disable\b)", kProtectionsReason},
    {R"((?i)\bsecurity\s+(find|dump|export)-(generic|internet)?-?password|\bsecurity\s+dump-keychain\b)",
     kPasswordsReason},
    {R"((?im)^(?>[^\n]*?\bosascript\b)[^\n]*?empty\s+(?:the\s+)?trash)", kTrashReason},
    // Through AppleScript: System Events (or Finder) told to shut down, restart or sleep, or the
    // raw Apple events for them.
    {R"((?i)\A(?>[\s\S]*?\bosascript\b)[\s\S]*?(?:\bto\s+(?:shut\s*down|restart)\b|aevt(?:rsdn|rrst)))", kStopReason},
    {R"((?i)\A(?>[\s\S]*?\bosascript\b)[\s\S]*?(?:\bto\s+sleep\b|aevtslep))", kSleepReason},
    // Writing straight to a disk device.
    {R"((?i)>\s*+/dev/r?disk\d)", kEraseReason},
}};

const std::vector<std::unique_ptr<Regex>>& floor_patterns() {
  // Never destroyed: a thread still running at exit may use it.
  static const auto* patterns = [] {
    auto* compiled = new std::vector<std::unique_ptr<Regex>>();
    for (const auto& p : kFloorPatterns) compiled->push_back(std::make_unique<Regex>(p.expression, "floor pattern"));
    return compiled;
  }();
  return *patterns;
}

const Regex& token_split() {
  // Never destroyed: a thread still running at exit may use it.
  static const Regex* pattern = new Regex(R"([\s;&|<>()=`]+)", "token split");
  return *pattern;
}

std::optional<std::string> pattern_reason(std::string_view text) {
  const auto& patterns = floor_patterns();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // A pattern the engine could not finish on this text counts as a match: refusing is the
    // safe side.
    if (patterns[i]->search(text) != MatchResult::NoMatch) return std::string(kFloorPatterns[i].reason);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_shortcut_floor(const KeyCombo& combo) {
  if (!combo.key) return std::nullopt;
  auto key = canonical_key_name(*combo.key);
  if (!key) return std::nullopt;
  std::string chord = canonical_modifiers(combo.modifiers);
  for (const auto& row : kRefusedShortcuts)
    if (row.chord == chord && row.key == *key) return std::string(row.action);
  return std::nullopt;
}

std::optional<std::string> check_command_floor(const RunCommandArgs& args, const std::filesystem::path& home) {
  const std::string& command = args.command;
  // As written first (the text as the patterns were made for), then as the shell reads it:
  // quotes and escapes removed, nested scripts laid out, and the commands judged one by one.
  std::optional<std::string> reason = pattern_reason(command);
  ShellVerdict shell;
  if (!reason) {
    reason = pattern_reason(reading_text(read_shell(command)));
    const CommandPlace place = command_place(args, home);
    if (!reason) shell = judge_shell_command(command, place);
    if (!reason && shell.reason) reason = std::string(*shell.reason);
    // A script nested too deeply to be read is refused: what it runs was not judged. The reason
    // is that of the rule its text breaks when laid flat (read once more, without going deeper),
    // or, when none, that it could not be judged.
    if (!reason && shell.unread) {
      reason = pattern_reason(*shell.unread);
      if (!reason) reason = std::string(judge_shell_command(*shell.unread, place).reason.value_or(kUnreadReason));
    }
  }
  if (reason) return "This command can't run on an orvant's computer: " + *reason + ".";
  if (shell.credentials) return std::string(kCredentialsText);
  for (auto token : token_split().split(command))
    if (token_names_credential(token)) return std::string(kCredentialsText);
  return std::nullopt;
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
      return check_command_floor(std::get<RunCommandArgs>(call.payload), tools::home_folder());
    default:
      return std::nullopt;
  }
}

}  // namespace orv::computer::safety

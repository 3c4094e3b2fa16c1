#include "safety/floor.h"

#include <array>
#include <memory>
#include <vector>

#include "common/pcre_regex.h"
#include "safety/secret_field.h"
#include "orv/unicode_text.h"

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

// Pattern 1 also reads the common spellings of the same target: a trailing slash, ${HOME},
// the target in quotation marks, "--" and long options among the options. It is written so
// that matching stays linear in the command's length: options are taken possessively, and
// a lookahead checks that one of them is a recursive or forced one.
constexpr std::array<FloorPattern, 10> kFloorPatterns = {{
    {R"((?i)\brm\s+(?=(?:-[a-z-]*+\s++)*?-(?:-recursive|-force|(?>[a-z]*?[rf])[a-z]*+)\s)(?:-[a-z-]*+\s++)*+("|'|)(/|/\*|~/?|~/\*|\$home/?|\$home/\*|\$\{home\}/?|\$\{home\}/\*)\1(\s|$))",
     "it would delete the whole disk or home folder"},
    {R"((?i)\bremove-item\b[^\n]*-recurse[^\n]*\s([a-z]:\\?|\$env:userprofile|~)(\s|$))",
     "it would delete the whole disk or home folder"},
    {R"((?i)\b(mkfs(\.\w+)?|wipefs|diskutil\s+(erase\w*|zerodisk|secureerase)|format\s+[a-z]:|dd\s+[^\n]*of=/dev/))",
     "it would erase a disk"},
    {R"((?i)\b(shutdown|reboot|halt|poweroff|stop-computer|restart-computer)\b)", "it would stop the machine"},
    {R"((?i)\bpmset\s+sleepnow\b)", "it would put the machine to sleep"},
    {R"((?i)\b(curl|wget|iwr|invoke-webrequest)\b[^\n|]*\|\s*(sudo\s+)?(sh|bash|zsh|iex|invoke-expression|python3?)\b)",
     "it pipes a download straight into a shell"},
    {R"(:\(\)\s*\{\s*:\|:&\s*\};:)", "it is a fork bomb"},
    {R"((?i)\bcsrutil\s+disable\b|\bspctl\s+--master-disable\b)", "it would turn off the system's protections"},
    {R"((?i)\bsecurity\s+(find|dump|export)-(generic|internet)?-?password|\bsecurity\s+dump-keychain\b)",
     "it would read saved passwords"},
    {R"((?i)\bosascript\b[^\n]*empty\s+(the\s+)?trash)", "it would empty the Trash"},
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

constexpr std::array<std::string_view, 13> kCredentialFiles = {
    ".env",     ".netrc",         ".npmrc",         ".pgpass",          ".pypirc",
    "key4.db",  "login data",     "logins.json",    "cookies.sqlite",   ".git-credentials",
    "_netrc",   "cookies.binarycookies", "credentials.tfrc.json"};

const std::vector<std::vector<std::string_view>> kCredentialFolders = {
    {".ssh"},
    {".aws"},
    {".config", "gcloud"},
    {".kube"},
    {".gnupg"},
    {".azure"},
    {".docker"},
    {".config", "gh"},
    {".local", "share", "keyrings"},
    {"library", "keychains"},
    {"library", "application support", "google", "chrome"},
    {"library", "application support", "firefox"},
    {"library", "safari"},
    {"library", "cookies"},
    {".config", "google-chrome"},
    {".mozilla", "firefox"},
    {"appdata", "local", "google", "chrome"},
    {"appdata", "roaming", "mozilla"},
    {"microsoft", "credentials"},
    {"microsoft", "protect"},
    {"windows", "system32", "config"},
    {"1password"},
    {"bitwarden"},
    {"keepass"},
    {"library", "application support", "orvanta"},
    {"appdata", "roaming", "orvanta"},
};

bool is_credential_file(std::string_view name) {
  for (auto file : kCredentialFiles)
    if (name == file) return true;
  return name.starts_with(".env.") || name.ends_with(".keychain-db");
}

bool is_drive_letter(std::string_view segment) {
  return segment.size() == 2 && segment[0] >= 'a' && segment[0] <= 'z' && segment[1] == ':';
}

bool token_names_credential(std::string_view raw) {
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) raw.remove_prefix(1);
  if (!raw.empty() && (raw.back() == '"' || raw.back() == '\'')) raw.remove_suffix(1);
  std::string text(raw);
  for (char& c : text)
    if (c == '\\') c = '/';
  text = unicode_lower(text);

  std::vector<std::string_view> segments;
  std::string_view rest(text);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (!segment.empty() && segment != "~" && segment != "." && !is_drive_letter(segment)) segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments.empty()) return false;
  if (is_credential_file(segments.back())) return true;
  for (const auto& folder : kCredentialFolders) {
    if (folder.size() > segments.size()) continue;
    for (std::size_t start = 0; start + folder.size() <= segments.size(); ++start) {
      bool match = true;
      for (std::size_t k = 0; k < folder.size() && match; ++k) match = segments[start + k] == folder[k];
      if (match) return true;
    }
  }
  return false;
}

// Stands in for a space that belongs to a path (escaped or quoted) while the command is split.
constexpr char kJoinedSpace = '\x01';

// The command with the shell's quoting undone as far as paths need it: a backslash-escaped
// white space and white space inside quotation marks become part of the word, and the
// quotation marks themselves go, so that "Application Support" stays one path segment.
std::string join_quoted_words(std::string_view command) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    bool space = c == ' ' || c == '\t';
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        out += space ? kJoinedSpace : c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < command.size() && (command[i + 1] == ' ' || command[i + 1] == '\t')) {
      out += kJoinedSpace;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

bool any_token_names_credential(std::string_view command, bool joined) {
  for (auto piece : token_split().split(command)) {
    std::string token(piece);
    if (joined)
      for (char& c : token)
        if (c == kJoinedSpace) c = ' ';
    if (token_names_credential(token)) return true;
  }
  return false;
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

std::optional<std::string> dangerous_command_reason(std::string_view command) {
  const auto& patterns = floor_patterns();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // A pattern the engine could not finish on this text counts as a match: refusing is the
    // safe side.
    if (patterns[i]->search(command) != MatchResult::NoMatch) return std::string(kFloorPatterns[i].reason);
  }
  return std::nullopt;
}

bool touches_credentials(std::string_view command) {
  // The command split as written, and again with quoted or escaped spaces kept inside their
  // path: a path is refused when either reading names a credential.
  return any_token_names_credential(command, false) || any_token_names_credential(join_quoted_words(command), true);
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
      if (!action) return std::nullopt;
      for (char& c : *action)
        if (c == '-') c = ' ';
      return "That shortcut would " + *action + ", which orvants never do.";
    }
    case Tool::RunCommand: {
      const auto& command = std::get<RunCommandArgs>(call.payload).command;
      if (auto reason = dangerous_command_reason(command))
        return "This command can't run on an orvant's computer: " + *reason + ".";
      if (touches_credentials(command)) return std::string(kCredentialsText);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace orv::computer::safety

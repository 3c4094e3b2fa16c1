/*
 * Holds the constant table of tool facts, one row per Tool in enumeration order, which a
 * compile-time check enforces so that tool_spec(Tool) can index the array directly. Lookup by wire
 * name scans the rows in order. is_acting_tool and tool_time_cap_s derive per-call answers from a
 * row and, where the row leaves it open, from the call's own arguments.
 */
#include "records/tool_table.h"

#include <array>

namespace orv::computer {
namespace {

// Adapts a parser of one argument kind to the table's form.
template <auto Parse>
std::expected<ToolCall, std::string> parsed(Tool tool, const Json& args) {
  // The parser's error text is passed through unchanged.
  auto read = Parse(args);
  if (!read) return std::unexpected(read.error());
  return ToolCall{tool, std::move(*read)};
}

std::expected<ToolCall, std::string> parsed_keys(Tool tool, const Json& args) {
  // Takes the tool, unlike the other parsers, because press_key and hotkey share it.
  auto read = parse_key_args(tool, args);
  if (!read) return std::unexpected(read.error());
  return ToolCall{tool, std::move(*read)};
}

using P = ToolPath;
using A = Acting;
using E = EngineUse;
// Seconds allowed for every tool except run_command, whose cap comes from its arguments.
constexpr std::int64_t kCap = 45;

// In the order of the Tool enumeration.
constexpr std::array<ToolSpec, 19> kTools = {{
    {Tool::GetDesktopState, "get_desktop_state", P::Desktop, A::No, E::Needed, false, kCap, nullptr},
    {Tool::GetScreenSize, "get_screen_size", P::Desktop, A::No, E::Needed, false, kCap, nullptr},
    {Tool::ListApps, "list_apps", P::Desktop, A::No, E::Needed, false, kCap, nullptr},
    {Tool::ListWindows, "list_windows", P::Desktop, A::No, E::Needed, false, kCap, nullptr},
    {Tool::GetWindowState, "get_window_state", P::Desktop, A::No, E::Needed, false, kCap, nullptr},
    {Tool::ClipboardRead, "clipboard_read", P::ClipboardRead, A::No, E::Needed, false, kCap, nullptr},
    {Tool::ClipboardWrite, "clipboard_write", P::Desktop, A::Yes, E::Needed, false, kCap, nullptr},
    {Tool::Click, "click", P::Desktop, A::Yes, E::Needed, true, kCap, nullptr},
    {Tool::TypeText, "type_text", P::Desktop, A::Yes, E::Needed, true, kCap, nullptr},
    {Tool::PressKey, "press_key", P::Desktop, A::Yes, E::Needed, true, kCap, parsed_keys},
    {Tool::Hotkey, "hotkey", P::Desktop, A::Yes, E::Needed, true, kCap, parsed_keys},
    {Tool::Scroll, "scroll", P::Desktop, A::Yes, E::Needed, false, kCap, nullptr},
    {Tool::OpenApp, "open_app", P::Desktop, A::Yes, E::Needed, false, kCap, parsed<parse_open_app_args>},
    {Tool::OpenUrl, "open_url", P::OpenUrl, A::Yes, E::NotNeeded, false, kCap, parsed<parse_open_url_args>},
    {Tool::RunCommand, "run_command", P::Terminal, A::No, E::NotNeeded, false, std::nullopt,
     parsed<parse_run_command_args>},
    {Tool::VaultFill, "vault_fill", P::VaultFill, A::Yes, E::Needed, false, kCap, parsed<parse_vault_fill_args>},
    {Tool::DownloadFile, "download_file", P::DownloadFile, A::No, E::NotNeeded, false, kCap,
     parsed<parse_download_file_args>},
    {Tool::VoiceAttestForPhone, "voice_attest_for_phone", P::VoiceAttest, A::No, E::NotNeeded, false, kCap,
     parsed<parse_voice_attest_args>},
    {Tool::BrowserPage, "browser_page", P::Browser, A::WhenOpIsAct, E::UnlessBrowserEngine, false, kCap,
     parsed<parse_browser_page_args>},
}};

// Evaluated at compile time, so a row whose tool differs from its index fails the build.
constexpr bool in_enumeration_order() {
  for (std::size_t i = 0; i < kTools.size(); ++i)
    if (static_cast<std::size_t>(kTools[i].tool) != i) return false;
  return true;
}
static_assert(in_enumeration_order(), "the tool table follows the Tool enumeration");

}  // namespace

// Direct indexing, made correct by the ordering check.
const ToolSpec& tool_spec(Tool tool) { return kTools[static_cast<std::size_t>(tool)]; }

// Linear over the rows; nullptr for an unknown name.
const ToolSpec* tool_spec(std::string_view name) {
  for (const auto& plan : kTools)
    if (plan.name == name) return &plan;
  return nullptr;
}

bool is_acting_tool(const ToolCall& call) {
  switch (tool_spec(call.tool).acting) {
    case Acting::No: return false;
    case Acting::Yes: return true;
    // browser_page acts only when op is exactly "act"; missing arguments or any other op count as
    // not acting.
    case Acting::WhenOpIsAct: {
      const Json* args = call.args();
      return args != nullptr && json_get_string(*args, "op") == "act";
    }
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

std::int64_t tool_time_cap_s(const ToolCall& call) {
  // Only the run_command row has no cap, so the variant read below is reached only for run_command
  // calls; example: timeout 30 gives 50 s, no timeout gives 140 s.
  if (auto cap = tool_spec(call.tool).time_cap_s) return *cap;
  const auto& args = std::get<RunCommandArgs>(call.payload);
  return args.timeout_seconds ? *args.timeout_seconds + 20 : 140;
}

}  // namespace orv::computer

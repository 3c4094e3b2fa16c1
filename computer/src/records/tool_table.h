// The facts of each tool, in one table that the command record, the gates, the step runner,
// the still-wanted watch and the executor read: its wire name, how its arguments are read,
// which path carries it out, whether it acts on the computer, whether it needs the desktop
// engine, whether the guard judges a desktop target for it, and its time cap.
// Thread-safety: the table is constant.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.h"

namespace orv::computer {

// Which part of the executor carries a tool out.
enum class ToolPath { Desktop, Browser, Terminal, ClipboardRead, OpenUrl, DownloadFile, VaultFill, VoiceAttest };

// Acting tools change something on the computer: they are checked as still wanted right
// before they act, and the watch stops them when no answer can be had.
enum class Acting { No, Yes, WhenOpIsAct };

enum class EngineUse { Needed, NotNeeded, UnlessBrowserEngine };

struct ToolSpec {
  Tool tool;
  std::string_view name;
  ToolPath path;
  Acting acting;
  EngineUse engine;
  // The guard judges what the step would act on on the desktop (click, typing, keys).
  bool desktop_target;
  // Seconds a step may take at most; nothing: run_command's own timeout plus 20 s (140 s).
  std::optional<std::int64_t> time_cap_s;
  // Reads and checks the arguments; the tools without a parser carry them unchanged.
  std::expected<ToolCall, std::string> (*parse_args)(Tool tool, const Json& args);
};

[[nodiscard]] const ToolSpec& tool_spec(Tool tool);
[[nodiscard]] const ToolSpec* tool_spec(std::string_view name);

[[nodiscard]] bool is_acting_tool(const ToolCall& call);
[[nodiscard]] std::int64_t tool_time_cap_s(const ToolCall& call);

}  // namespace orv::computer

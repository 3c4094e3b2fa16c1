// The run_command tool: one command line in the person's login shell ($SHELL -lc, else
// /bin/zsh), in its working folder, with a time-out, and with each output stream kept to a
// bounded head and tail in memory. It never refuses a command itself: the floor has already
// judged the text.
//
// A command past its time-out, or whose step is stopped, gets SIGTERM on its whole process
// group; the runner returns at most stop_wait later, and the group gets SIGKILL
// hard_kill_after the SIGTERM. The group leader is kept unreaped until then, so no signal
// ever reaches a process id that may have been reused.
// Thread-safety: run_command may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "command/record.h"
#include "orv/clock.h"
#include "common/thread_group.h"
#include "orv/computer/tool_output.h"

namespace orv::computer::tools {

// The captured text of one output stream: its first head_limit characters and a trimmed
// tail. Counts are of Unicode scalar values.
struct CappedOutput {
  std::string head_text;
  std::string tail_text;
  std::size_t char_limit = 0;
  std::size_t head_limit = 0;
  std::size_t head_count = 0;
  std::size_t tail_count = 0;
  std::size_t total_chars = 0;

  [[nodiscard]] std::size_t tail_size() const { return char_limit - head_limit; }
};

[[nodiscard]] CappedOutput make_capped_output(std::size_t char_limit, std::size_t head_limit);
void append_capped(CappedOutput& output, std::string_view text);
// Everything when at most char_limit characters arrived; otherwise the head, the marker
// "\n… (N characters cut) …\n" and the last tail-size characters.
[[nodiscard]] std::string render_capped_output(const CappedOutput& output);

// Decodes pending + chunk as UTF-8: valid text is returned, each invalid sequence becomes one
// U+FFFD, and an incomplete sequence at the end stays pending for the next chunk.
[[nodiscard]] std::string push_utf8_chunk(std::string& pending, std::string_view chunk);

// The person's home folder ($HOME, else the account's), or "." when it can't be found.
[[nodiscard]] std::filesystem::path home_folder();

// The working folder: home for an absent or blank cwd, "~" and "~/..." expanded, anything
// else as trimmed.
[[nodiscard]] std::filesystem::path expand_home(const std::optional<std::string>& cwd, const std::filesystem::path& home);

struct TerminalLimits {
  std::size_t stdout_chars = 60000;
  std::size_t stdout_head = 18000;
  std::size_t stderr_chars = 12000;
  std::size_t stderr_head = 3600;
  // After the command ends: how long pipes still held by a background process are read.
  std::chrono::milliseconds drain_after_exit{250};
  // After SIGTERM: how long the runner waits for the command to end before it returns.
  std::chrono::milliseconds stop_wait{1500};
  // After SIGTERM: when the whole process group is killed.
  std::chrono::milliseconds hard_kill_after{3000};
  std::uint16_t default_timeout_seconds = 120;
  // The clock the time-out and the later SIGKILL are measured on; none: the real one. (The
  // short waits, drain_after_exit and stop_wait, are always real time.)
  std::shared_ptr<Clock> clock;
};

// Always completes with an output; `failed` unless the command exited with 0 on its own. The
// later SIGKILL of a stopped command's group runs on a thread of background; stopping that
// thread kills the group at once.
[[nodiscard]] ToolOutput run_command(const RunCommandArgs& args, std::stop_token stop, ThreadGroup& background,
                                     const TerminalLimits& limits = {});

}  // namespace orv::computer::tools

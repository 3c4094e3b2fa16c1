// The run_command tool: one command line in the person's login shell ($SHELL -lc, else
// /bin/zsh), in its working folder, with a time-out, and with each output stream kept to a
// bounded head and tail in memory. It never refuses a command itself: the floor has already
// judged the text.
//
// A command past its time-out, or whose step is stopped, gets SIGTERM on its whole process
// group; the runner returns at most stop_wait later, and hard_kill_after the SIGTERM
// everything of the command gets SIGKILL, over and over until none of it is left (for at most
// kill_within): its process group and, where one can be had, the control group it runs in,
// which also holds what left the process group and limits the command to task_limit tasks.
// The group leader is kept unreaped until then, so no signal ever reaches a process id that
// may have been reused. A command that ends on its own may leave background processes
// running; they are not stopped. The command runs under the command supervisor: should this
// application end (killed, crashed) while the command runs, everything of the command is ended.
// Thread-safety: run_command may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/thread_group.h"
#include "orv/clock.h"
#include "orv/computer/tool_output.h"
#include "records/record.h"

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

struct TerminalLimits {
  std::size_t stdout_chars = 60000;
  std::size_t stdout_head = 18000;
  std::size_t stderr_chars = 12000;
  std::size_t stderr_head = 3600;
  // After the command ends: how long pipes still held by a background process are read.
  std::chrono::milliseconds drain_after_exit{250};
  // After SIGTERM: how long the runner waits for the command to end before it returns.
  std::chrono::milliseconds stop_wait{1500};
  // After SIGTERM: when everything of the command is killed.
  std::chrono::milliseconds hard_kill_after{3000};
  // How long that kill goes on at most while something of the command is still alive.
  std::chrono::milliseconds kill_within{1000};
  // The most tasks (processes and threads) one command may have at once, where the system
  // lets the application set such a limit (orv::task_limits_available); none: no limit.
  std::optional<std::uint32_t> task_limit = 4096;
  // Whether the command runs under the command supervisor (ProcessOptions::supervised).
  bool supervised = true;
  std::uint16_t default_timeout_seconds = 120;
  // The clock the time-out and the later SIGKILL are measured on; none: the real one. (The
  // short waits, drain_after_exit and stop_wait, are always real time.)
  std::shared_ptr<Clock> clock;
};

// Always completes with an output; `failed` unless the command exited with 0 on its own. The
// later SIGKILL of a stopped command runs on a thread of background; stopping that thread
// (the relay's shutdown) kills at once, and once background starts no more threads the kill
// is done before returning.
[[nodiscard]] ToolOutput run_command(const RunCommandArgs& args, std::stop_token stop, ThreadGroup& background,
                                     const TerminalLimits& limits = {});

}  // namespace orv::computer::tools

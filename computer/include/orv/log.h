// Process-wide logging: one line per record, written to standard output and, once
// init_log_file has been called, to a size-bounded log file.
//
// Line format: [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message   (UTC)
// Control characters in the message are escaped, so a value from outside (a tool name,
// an error text) can never forge a second line.
//
// The file is held to kLogFileLimit bytes: a file that already holds that much at start is
// deleted, and when the next line would take a non-empty file past the limit the file is
// deleted and begun again with that line (a single longer line is still written whole).
// The log is the person's own: its folder is made (and kept) 0700, the file is created 0600, also
// when begun again, and a file an earlier run left with other modes is brought to 0600 at start.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orv {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kRelayTarget = "orv_computer::relay";
inline constexpr std::string_view kEngineTarget = "orv_computer::engine";
inline constexpr std::string_view kAgentBrowserTarget = "orv_computer::engine::agent_browser";
inline constexpr std::size_t kLogFileLimit = 40000;

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string text;  // already escaped
};

[[nodiscard]] std::string_view log_level_name(LogLevel level);
// The full line (without the newline) for a record written at the given instant.
[[nodiscard]] std::string format_log_line(const LogRecord& record,
                                          std::chrono::system_clock::time_point at);

// Starts writing to <folder>/<file_name>; the folder (and any missing above it) is created when
// missing.
void init_log_file(const std::filesystem::path& folder, const std::string& file_name);
// Standard output is on by default; tests turn it off to keep their output readable.
void set_log_stdout(bool enabled);
// Sends the console copy of each line to standard error instead (for programs whose standard
// output is a protocol).
void set_log_console_stderr(bool enabled);

// Hands one record to the logger.
void write_log_record(LogLevel level, std::string_view target, std::string_view text);

// Extra sinks (tests capture lines with them). Returns an id for remove_log_sink.
int add_log_sink(std::function<void(const LogRecord&)> sink);
void remove_log_sink(int id);

template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write_log_record(LogLevel::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write_log_record(LogLevel::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write_log_record(LogLevel::Error, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace orv

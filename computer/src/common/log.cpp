/*
 * Keeps one process-wide logger behind a mutex. Each record is escaped and formatted as a
 * UTC-stamped line, then sent to the console, to a size-capped log file and to every registered
 * sink. init_log_file must name the file before anything is written there. The file is reopened
 * for each line, so one removed or replaced in the meantime is created anew, and it is deleted and
 * begun again when a line would push it past kLogFileLimit.
 */
#include "orv/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "orv/private_folder.h"
#include "orv/text.h"

namespace orv {
namespace {

struct Logger {
  std::mutex mu;
  bool to_stdout = true;
  std::FILE* console = stdout;
  std::optional<std::filesystem::path> file;
  // file_size counts the bytes in the current file, seeded from its size on disk, and decides when
  // the file starts over; sinks are keyed by ids from next_sink, which are never reused.
  std::size_t file_size = 0;
  std::map<int, std::function<void(const LogRecord&)>> sinks;
  int next_sink = 1;
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

// Opens the log for appending: created owner-only; a link in its place is not followed, and
// something other than a file there (a pipe) doesn't hold the writer up.
int open_log(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
}

// Loops over partial writes and retries on EINTR; any other error or a zero-byte write stops
// silently, leaving written at what actually reached the file.
void write_all(int fd, std::string_view bytes, std::size_t& written) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached only for a value outside the five named levels.
  return "INFO";
}

std::string format_log_line(const LogRecord& record, std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, record.target,
                     log_level_name(record.level), record.text);
}

void init_log_file(const std::filesystem::path& folder, const std::string& file_name) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  // The log says what the person did and where: it is theirs alone.
  make_private_folder(folder);
  std::filesystem::path path = folder / file_name;
  std::error_code ec;
  // A missing or unreadable file counts as empty; one already at the limit is removed so logging
  // starts fresh.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) size = 0;
  if (size >= kLogFileLimit) {
    std::filesystem::remove(path, ec);
    size = 0;
  } else if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK); fd >= 0) {
    // A log an earlier build left readable by others.
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  l.file = path;
  l.file_size = size;
}

void set_log_stdout(bool enabled) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.to_stdout = enabled;
}

void write_log_record(LogLevel level, std::string_view target, std::string_view text) {
  LogRecord record{level, std::string(target), escape_control(text)};
  std::string line = format_log_line(record, std::chrono::system_clock::now());
  line += '\n';
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  if (l.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), l.console);
    std::fflush(l.console);
  }
  if (l.file) {
    // The file_size > 0 test lets a single line longer than the limit still go into an empty file,
    // rather than unlinking on every record.
    if (l.file_size > 0 && l.file_size + line.size() > kLogFileLimit) {
      ::unlink(l.file->c_str());
      l.file_size = 0;
    }
    if (int fd = open_log(*l.file); fd >= 0) {
      write_all(fd, line, l.file_size);
      ::close(fd);
    }
  }
  // Sinks run with the mutex held, so a sink must not log, add or remove sinks: the non-recursive
  // mutex would be locked twice.
  for (auto& [id, sink] : l.sinks) sink(record);
}

void set_log_console_stderr(bool enabled) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.console = enabled ? stderr : stdout;
}

int add_log_sink(std::function<void(const LogRecord&)> sink) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  int id = l.next_sink++;
  l.sinks.emplace(id, std::move(sink));
  return id;
}

void remove_log_sink(int id) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.sinks.erase(id);
}

}  // namespace orv

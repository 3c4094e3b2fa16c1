// Child processes for helper programs and terminal commands.
//
// Every helper run goes through run_process (or a Child for long-lived daemons): posix_spawn,
// pipes, standard-input text, environment, working folder, a time limit, a stop token, the
// child in its own process group (and, where the system allows, a control group limiting its
// tasks), output bounded per stream, and reaping. A process id is never signalled once it has
// been reaped, so a reused id can never be hit.
//
// Secrets and typed text go to children on standard input, never in arguments.
//
// A child gets no descriptor of this program but the standard ones it is given: whatever this
// program or its libraries hold open (connections that carry the device token, DevTools, the
// libraries' own pipes and sockets) is closed in the child before its program starts.
//
// Thread-safety: run_process may be called from many threads at once. A Child is owned by
// one thread at a time except kill()/try_wait(), which are internally locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace orv {

class Clock;
namespace containment {
class ControlGroup;
}

enum class StdioMode { Capture, Null, Inherit };

struct ProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program name
  // Written to standard input, which is then closed. Absent: standard input is /dev/null.
  std::optional<std::string> stdin_data;
  // Child only: keep a pipe to standard input open for the caller to write (Child::stdin_fd).
  bool stdin_pipe = false;
  bool inherit_env = true;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  std::vector<std::string> env_unset_prefixes;  // every inherited variable starting with one
  std::optional<std::filesystem::path> cwd;
  std::optional<std::chrono::milliseconds> timeout;
  // The clock the time limit is measured on; none: the real one. (The short waits after the
  // child's end, drain_after_exit and term_grace, are always real time.)
  std::shared_ptr<Clock> clock;
  // Bytes kept per captured stream; the rest is read and dropped (the overflow flag is set).
  std::size_t max_output = 16 * 1024 * 1024;
  // Of a stream that runs past max_output, up to this many of its last bytes are kept as well:
  // the head and the tail, without the middle.
  std::size_t max_output_tail = 0;
  bool new_process_group = true;
  // Child only: a session of its own (which is also its own process group), detached from
  // this program's terminal.
  bool new_session = false;
  StdioMode stdout_mode = StdioMode::Capture;
  StdioMode stderr_mode = StdioMode::Capture;
  // On time-out or stop: when set, SIGTERM goes to the group first and SIGKILL after this grace.
  std::optional<std::chrono::milliseconds> term_grace;
  // After the child itself exits, how long to keep reading pipes that a background
  // grandchild may still hold open.
  std::chrono::milliseconds drain_after_exit{200};
  // Kill the whole process group once the leader has exited (and before it is reaped).
  bool kill_group_on_exit = false;
  // The child starts in a control group of its own that holds at most this many tasks, when
  // the system lets this application make one (task_limits_available); otherwise it runs
  // without. Whatever it starts stays in that group, even outside its process group, so
  // Child::kill_all reaches it. (The child enters the group itself through /bin/sh before the
  // program starts; the program, found on PATH first, gets its arguments unchanged.)
  std::optional<std::uint32_t> task_limit;
  // The program runs under the command supervisor (orvanta-supervisor, beside this
  // program), which ends everything of it, also what left its process group, when this program
  // is gone (killed, crashed) before the child was reaped, or when kill_all gives it up. The
  // child is then the supervisor: pid() and kill() reach it, kill_group() the process group
  // that bears its id and runs the program (the supervisor itself has left it, so the group's
  // signals don't reach it; SIGKILL to the group is left to kill_all), and the program's end is told by exit_fd() and peek_exit(). Should the
  // supervisor itself end first (killed), everything left of the program is killed at once
  // (peek_exit). Where no supervisor can be found the program runs without one (logged once).
  bool supervised = false;
};

// The command supervisor's path when it can be used here (beside the running program).
[[nodiscard]] const std::optional<std::filesystem::path>& supervisor_program();

// Whether a child can be given a task limit of its own here (see ProcessOptions::task_limit).
[[nodiscard]] bool task_limits_available();

struct ProcessResult {
  std::optional<int> exit_code;  // when it exited normally
  std::optional<int> signal;     // when a signal ended it
  std::string out;
  std::string err;
  // Past max_output: the stream's last bytes (at most max_output_tail) that followed what was
  // dropped after the head. Empty when nothing was dropped.
  std::string out_tail;
  std::string err_tail;
  bool out_overflow = false;
  bool err_overflow = false;
  bool success() const { return exit_code && *exit_code == 0; }
};

enum class ProcessFailure { SpawnFailed, TimedOut, Cancelled };

struct ProcessError {
  ProcessFailure kind;
  std::string message;  // the operating system's text for SpawnFailed
  // What had been read before the run was abandoned.
  std::string out;
  std::string err;
};

// Runs a child to its end (or until the time limit or the stop token), reaping it.
// An abandoned child is killed (its whole group when it has one) and reaped before this returns.
// A child that can no longer be watched (the system refuses to poll) is abandoned as TimedOut.
[[nodiscard]] std::expected<ProcessResult, ProcessError> run_process(const ProcessOptions& options,
                                                                     std::stop_token stop = {});

// A long-lived child (a daemon). Its stdio follows the options (Capture becomes a pipe whose
// read end is exposed). Dropping a Child that has not been reaped kills everything of it
// (kill_all, for at most a second) and reaps it.
class Child {
 public:
  static std::expected<std::unique_ptr<Child>, std::string> spawn(const ProcessOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // The program's own process id: pid(), or for a supervised child the program the supervisor
  // started.
  int program_pid() const { return program_pid_ >= 0 ? program_pid_ : pid_; }
  bool supervised() const { return supervised_; }
  // Non-blocking: the exit status (a wait status) once exited; the child is then reaped.
  // nullopt while it runs. An error from the system reads as exited (-1).
  std::optional<int> try_wait();
  // Blocks until exit (reaps). Returns the wait status (a supervised child's: its program's,
  // after which the supervisor leaves what the program left running to run).
  int wait();
  // A descriptor that becomes readable once the program has ended (-1: none, look again now and
  // then): the pidfd, or the supervisor's reports.
  int exit_fd() const { return supervised_ ? status_fd_ : pidfd_; }
  // Non-blocking and without reaping anything: the program's wait status once it has ended,
  // nullopt while it runs; an error text when its end can't be watched. The child stays
  // unreaped, so its process group can still be signalled. A supervisor that ended before its
  // program's end was told counts as the end, with its own status; everything left of the
  // program is then killed (kill_all) before this returns, and supervision_lost() says so.
  std::expected<std::optional<int>, std::string> peek_exit();
  // Whether the supervisor of a supervised child ended before its program did (killed).
  bool supervision_lost() const;
  // Signals the child (or its group) only while it has not been reaped.
  void kill(int sig);
  void kill_group(int sig);
  // SIGKILL to everything of the child, over and over until none of it is alive or `within`
  // has passed: the child, its process group and its control group (when it has them). A
  // group can be killed while its members fork; repeating catches what a single signal may
  // miss. The child is left unreaped, so its group id cannot be reused meanwhile. Gives true
  // when nothing is left alive. Once the child has been reaped only its control group is
  // signalled.
  bool kill_all(std::chrono::milliseconds within);
  bool reaped() const;
  int stdin_fd() const { return in_fd_; }
  void close_stdin();
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  int pidfd() const { return pidfd_; }

 private:
  Child() = default;
  friend std::expected<ProcessResult, ProcessError> run_process(const ProcessOptions&, std::stop_token);
  static std::expected<std::unique_ptr<Child>, std::string> spawn_impl(const ProcessOptions& options,
                                                                      int* stdin_write_fd);
  bool nothing_left() const;
  // A supervised child's: reads the supervisor's reports that have come (or only the next one),
  // waiting up to `timeout_ms` when none has; false once the supervisor has closed them. A
  // report read here no longer makes exit_fd() readable: whoever reads the program's end acts
  // on it.
  bool read_reports(int timeout_ms, bool just_one = false);
  // A supervised child whose program has ended: the supervisor is let go and reaped.
  int release_supervisor();
  mutable std::mutex mu_;
  int pid_ = -1;
  bool supervised_ = false;
  int program_pid_ = -1;
  int control_fd_ = -1;  // the write end of the supervisor's control pipe
  int status_fd_ = -1;   // the read end of its reports
  std::optional<int> program_status_;
  std::optional<int> start_error_;
  bool reports_closed_ = false;
  bool supervision_lost_ = false;
  int pidfd_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool group_ = false;
  bool reaped_ = false;
  int status_ = 0;
  std::unique_ptr<containment::ControlGroup> control_group_;
};

// Human wording of an exit: "exit code N" or "signal N".
[[nodiscard]] std::string describe_exit(const ProcessResult& result);

}  // namespace orv

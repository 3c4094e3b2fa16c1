#include "orv/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/containment.h"
#include "common/supervisor_protocol.h"
#include "orv/clock.h"
#include "orv/log.h"
#include "orv/text.h"

extern char** environ;

namespace orv {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a dropped child's processes are killed for before it is reaped regardless.
constexpr std::chrono::milliseconds kDropKillWithin{1000};

// How long a supervisor may take to start its program and say so. It answers within a few
// milliseconds; the rest is room for a loaded machine.
constexpr int kSupervisorStartMs = 10000;

// Run by /bin/sh as the child's first program: it moves itself into its control group ($0)
// and becomes the real program, which gets its arguments as they were ("$@"). Should the move
// fail, the program runs all the same, as it would where no group can be had.
constexpr std::string_view kEnterControlGroup = R"({ echo 0 >"$0"; } 2>/dev/null; exec "$@")";

// The program as posix_spawnp would find it (a name without a slash is looked up on PATH, a
// relative path is taken in the child's working folder), so that a missing program fails the
// start itself rather than the shell that would run it.
std::expected<std::string, int> find_program(const std::string& name, const std::optional<std::filesystem::path>& cwd) {
  auto runnable = [](const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
  };
  if (name.empty()) return std::unexpected(ENOENT);
  if (name.find('/') != std::string::npos) {
    std::string path = name[0] != '/' && cwd ? (*cwd / name).string() : name;
    if (int e = runnable(path)) return std::unexpected(e);
    return path;
  }
  const char* path = std::getenv("PATH");
  int error = ENOENT;
  for (std::string_view dir : collect_split(path ? path : "/bin:/usr/bin", ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    int e = runnable(candidate);
    if (e == 0) return candidate;
    if (e == EACCES) error = EACCES;
  }
  return std::unexpected(error);
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  // Writing to a child that closed its standard input must give EPIPE, not end this process.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptor moved to a number at least `floor` (closing the old one), so that placing it
// in the child by dup2 can't overwrite another descriptor still to be placed.
int move_to_at_least(int fd, int floor) {
  if (fd < 0 || fd >= floor) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
  ::close(fd);
  return moved;
}

// Everything from `first` up is closed in the child before its program starts, whatever this
// program and its libraries hold and whether or not they marked it close-on-exec: a child holds
// only the descriptors it is given.
void close_the_rest(posix_spawn_file_actions_t& fa, int first) {
#ifdef __GLIBC__
  posix_spawn_file_actions_addclosefrom_np(&fa, first);
#else
#error "a child must get none of this program's descriptors: close them from `first` up here"
#endif
}

// A wait status as waitpid gives it, from what waitid told about an exited child.
int wait_status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status, 0);
  return info.si_status | (info.si_code == CLD_DUMPED ? WCOREFLAG : 0);
}

// Looks at an exited child without reaping it; nullopt while it runs.
std::expected<std::optional<int>, int> peek_child(pid_t pid, bool block) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(errno);
  if (info.si_pid == 0) return std::nullopt;
  return wait_status_of(info);
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::vector<std::string> build_env(const ProcessOptions& o) {
  std::vector<std::string> env;
  auto removed = [&](std::string_view name) {
    for (const auto& n : o.env_unset)
      if (n == name) return true;
    for (const auto& p : o.env_unset_prefixes)
      if (name.substr(0, p.size()) == p) return true;
    for (const auto& [k, v] : o.env_set)
      if (k == name) return true;
    return false;
  };
  if (o.inherit_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string_view name = entry.substr(0, eq);
      if (!removed(name)) env.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : o.env_set) env.push_back(k + "=" + v);
  return env;
}

struct Reader {
  int fd = -1;
  std::string* into = nullptr;
  bool* overflow = nullptr;
  std::size_t limit = 0;
  std::string* tail = nullptr;
  std::size_t tail_limit = 0;

  // Returns false at end of file or on error.
  bool read_some() {
    std::array<char, 65536> buf;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        std::string_view got(buf.data(), static_cast<std::size_t>(n));
        std::size_t keep = into->size() < limit ? std::min(limit - into->size(), got.size()) : 0;
        into->append(got.substr(0, keep));
        if (keep < got.size()) {
          *overflow = true;
          keep_tail(got.substr(keep));
        }
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  // The last tail_limit bytes past the head, in a buffer of at most twice that: older bytes
  // are dropped a whole tail's length at a time.
  void keep_tail(std::string_view more) {
    if (tail_limit == 0) return;
    if (more.size() >= tail_limit) {
      tail->assign(more.substr(more.size() - tail_limit));
      return;
    }
    tail->append(more);
    if (tail->size() >= 2 * tail_limit) tail->erase(0, tail->size() - tail_limit);
  }
  // Cuts the tail to its limit once reading is over.
  void finish_tail() {
    if (tail != nullptr && tail->size() > tail_limit) tail->erase(0, tail->size() - tail_limit);
  }
};

}  // namespace

const std::optional<std::filesystem::path>& supervisor_program() {
  static const std::optional<std::filesystem::path> found = []() -> std::optional<std::filesystem::path> {
#ifdef __linux__
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto path = exe.parent_path() / std::string(supervisor::kProgramName);
    if (::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path, ec)) return path;
#endif
    return std::nullopt;
  }();
  return found;
}

std::expected<std::unique_ptr<Child>, std::string> Child::spawn_impl(const ProcessOptions& o,
                                                                     int* stdin_write_fd) {
  ignore_sigpipe_once();
  std::string program = o.program.string();
  std::vector<std::string> args = o.args;
  std::unique_ptr<containment::ControlGroup> control_group;
  if (o.task_limit) control_group = containment::ControlGroup::create(*o.task_limit);
  const bool supervised = o.supervised && supervisor_program().has_value();
  if (o.supervised && !supervised) {
    static std::once_flag once;
    std::call_once(once, [] {
      log_warn("orv_computer::process", "{} is not beside the program: commands run without it",
               supervisor::kProgramName);
    });
  }
  if (supervised) {
    // The supervisor runs the program found as posix_spawnp would find it, and enters the
    // control group itself before the program starts.
    auto found = find_program(program, o.cwd);
    if (!found) return std::unexpected(std::string(std::strerror(found.error())));
    args.insert(args.begin(), {control_group ? control_group->procs_file().string() : std::string(), *found, program});
    program = supervisor_program()->string();
  } else if (control_group) {
    auto found = find_program(program, o.cwd);
    if (!found) return std::unexpected(std::string(std::strerror(found.error())));
    args.insert(args.begin(), {"-c", std::string(kEnterControlGroup), control_group->procs_file().string(), *found});
    program = "/bin/sh";
  }
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int control_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe, control_pipe, report_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((stdin_write_fd && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (o.stdout_mode == StdioMode::Capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (o.stderr_mode == StdioMode::Capture && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      (supervised && (::pipe2(control_pipe, O_CLOEXEC) != 0 || ::pipe2(report_pipe, O_CLOEXEC) != 0))) {
    std::string msg = std::strerror(errno);
    cleanup();
    return std::unexpected(msg);
  }
  const int first_closed = supervised ? supervisor::kStatusFd + 1 : 3;
  if (supervised) {
    control_pipe[0] = move_to_at_least(control_pipe[0], first_closed);
    report_pipe[1] = move_to_at_least(report_pipe[1], first_closed);
    if (control_pipe[0] < 0 || report_pipe[1] < 0) {
      std::string msg = std::strerror(errno);
      cleanup();
      return std::unexpected(msg);
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_write_fd) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  auto plan_out = [&](StdioMode mode, int pipe_w, int target) {
    if (mode == StdioMode::Capture) posix_spawn_file_actions_adddup2(&fa, pipe_w, target);
    if (mode == StdioMode::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
  };
  plan_out(o.stdout_mode, out_pipe[1], 1);
  plan_out(o.stderr_mode, err_pipe[1], 2);
  if (supervised) {
    posix_spawn_file_actions_adddup2(&fa, control_pipe[0], supervisor::kControlFd);
    posix_spawn_file_actions_adddup2(&fa, report_pipe[1], supervisor::kStatusFd);
  }
  close_the_rest(fa, first_closed);
  std::string cwd_text;
  if (o.cwd) {
    cwd_text = o.cwd->string();
    posix_spawn_file_actions_addchdir_np(&fa, cwd_text.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (o.new_process_group || supervised) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> env = build_env(o);
  std::vector<char*> argv, envp;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(control_pipe[0]);
  close_fd(report_pipe[1]);
  if (rc != 0) {
    cleanup();
    return std::unexpected(std::string(std::strerror(rc)));
  }

  auto child = std::unique_ptr<Child>(new Child());
  child->pid_ = pid;
  child->pidfd_ = open_pidfd(pid);
  child->out_fd_ = out_pipe[0];
  child->err_fd_ = err_pipe[0];
  child->group_ = o.new_process_group || o.new_session || supervised;
  child->control_group_ = std::move(control_group);
  if (supervised) {
    child->supervised_ = true;
    child->control_fd_ = std::exchange(control_pipe[1], -1);
    child->status_fd_ = std::exchange(report_pipe[0], -1);
    set_nonblocking(child->status_fd_);
    // The start is over once the supervisor tells how the program's start went (only that
    // report is read: the program's end, should it follow at once, stays for the one watching
    // exit_fd()). On a failure, or no word, dropping the child ends the supervisor and reaps it.
    (void)child->read_reports(kSupervisorStartMs, true);
    if (child->program_pid_ < 0) {
      if (in_pipe[1] >= 0) close_fd(in_pipe[1]);
      if (child->start_error_) return std::unexpected(std::string(std::strerror(*child->start_error_)));
      return std::unexpected(fmt::format("{} did not start the program", supervisor::kProgramName));
    }
  }
  if (stdin_write_fd) *stdin_write_fd = in_pipe[1];
  return child;
}

bool Child::read_reports(int timeout_ms, bool just_one) {
  const auto until = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  bool waited = false;
  for (;;) {
    supervisor::Record record;
    ssize_t n = ::read(status_fd_, &record, sizeof record);
    if (n == static_cast<ssize_t>(sizeof record)) {
      std::lock_guard lock(mu_);
      switch (static_cast<supervisor::RecordKind>(record.kind)) {
        case supervisor::RecordKind::Started: program_pid_ = record.value; break;
        case supervisor::RecordKind::Failed: start_error_ = record.value; break;
        case supervisor::RecordKind::Ended: program_status_ = record.value; break;
      }
      if (just_one) return true;
      waited = true;  // what comes later is read on a later look
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      if (waited || left <= 0) return true;
      pollfd p{status_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) < 0 && errno != EINTR) return true;
      continue;
    }
    // End of the reports, or a supervisor that broke its word (a cut record): nothing more comes.
    std::lock_guard lock(mu_);
    reports_closed_ = true;
    return false;
  }
}

std::expected<std::optional<int>, std::string> Child::peek_exit() {
  if (!supervised_) {
    {
      std::lock_guard lock(mu_);
      if (reaped_) return std::optional<int>(status_);
    }
    auto peeked = peek_child(pid_, false);
    if (!peeked) return std::unexpected(std::string(std::strerror(peeked.error())));
    return *peeked;
  }
  (void)read_reports(0);
  {
    std::lock_guard lock(mu_);
    if (reaped_) return std::optional<int>(status_);
    if (program_status_) return program_status_;
    if (!reports_closed_) return std::optional<int>();
  }
  // The supervisor went without telling the program's end (it was killed): its own end is the
  // only end there is to tell. Having closed its reports, it is exiting.
  auto peeked = peek_child(pid_, true);
  if (!peeked) return std::unexpected(std::string(std::strerror(peeked.error())));
  // Its end is never the program's: what is left of the program is killed at once, as the
  // supervisor itself would have done. The supervisor, unreaped, keeps the group's id from reuse.
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !std::exchange(supervision_lost_, true);
  }
  if (first) (void)kill_all(kDropKillWithin);
  return *peeked;
}

bool Child::supervision_lost() const {
  std::lock_guard lock(mu_);
  return supervision_lost_;
}

int Child::release_supervisor() {
  std::optional<int> program;
  {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
    program = program_status_;
    // The program has ended: what it left running (background jobs) is left to run.
    char release = supervisor::kRelease;
    if (control_fd_ >= 0) [[maybe_unused]] auto n = ::write(control_fd_, &release, 1);
    close_fd(control_fd_);
  }
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lock(mu_);
  if (!reaped_) {
    reaped_ = true;
    status_ = program.value_or(r == pid_ ? st : -1);
  }
  return status_;
}

std::expected<std::unique_ptr<Child>, std::string> Child::spawn(const ProcessOptions& options) {
  int in_fd = -1;
  auto child = spawn_impl(options, options.stdin_pipe ? &in_fd : nullptr);
  if (child) (*child)->in_fd_ = in_fd;
  return child;
}

void Child::close_stdin() {
  std::lock_guard lock(mu_);
  close_fd(in_fd_);
}

Child::~Child() {
  bool reaped = false;
  {
    std::lock_guard lock(mu_);
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    reaped = reaped_;
  }
  if (!reaped) {
    (void)kill_all(kDropKillWithin);
    // A killed child ends at once; collecting it here leaves no zombie and no thread behind.
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    reaped_ = true;
  }
  control_group_.reset();
  std::lock_guard lock(mu_);
  close_fd(control_fd_);
  close_fd(status_fd_);
  close_fd(pidfd_);
}

std::optional<int> Child::try_wait() {
  if (supervised_) {
    auto st = peek_exit();
    if (st && !*st) return std::nullopt;
    return release_supervisor();
  }
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return std::nullopt;
  reaped_ = true;
  status_ = r == pid_ ? st : -1;
  return status_;
}

int Child::wait() {
  for (;;) {
    if (auto st = try_wait()) return *st;
    if (exit_fd() >= 0) {
      pollfd p{exit_fd(), POLLIN, 0};
      ::poll(&p, 1, -1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void Child::kill(int sig) {
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(pid_, sig);
}

void Child::kill_group(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  ::kill(group_ ? -pid_ : pid_, sig);
}

bool Child::reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

bool Child::kill_all(std::chrono::milliseconds within) {
  const auto until = SteadyClock::now() + within;
  {
    // End of file on its control pipe: the supervisor kills everything below it (what left the
    // process group too) and exits once all of it is gone.
    std::lock_guard lock(mu_);
    close_fd(control_fd_);
  }
  for (;;) {
    const bool last = SteadyClock::now() >= until;
    {
      std::lock_guard lock(mu_);
      // A supervisor is let finish its work; only one that has not in all that time (stopped,
      // say) is killed with the group, and what it held outside the group and its control
      // group may then be left.
      const bool supervisor_gone = supervised_ && !reaped_ && peek_child(pid_, false).value_or(std::nullopt);
      if (!reaped_ && (!supervised_ || last || supervisor_gone)) {
        if (group_) ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
      }
    }
    if (control_group_) control_group_->kill_members();
    if (nothing_left()) return true;
    if (last) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Child::nothing_left() const {
  bool reaped = false;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    // Exited (a zombie now) without being reaped: WNOWAIT leaves it for the owner to collect.
    auto peeked = peek_child(pid_, false);
    if (peeked && !peeked->has_value()) return false;
    if (group_ && containment::group_has_live_member(pid_)) return false;
  }
  return !control_group_ || control_group_->members().empty();
}

bool task_limits_available() { return containment::ControlGroup::available(); }

std::expected<ProcessResult, ProcessError> run_process(const ProcessOptions& o, std::stop_token stop) {
  int stdin_fd = -1;
  auto spawned = Child::spawn_impl(o, o.stdin_data ? &stdin_fd : nullptr);
  if (!spawned) return std::unexpected(ProcessError{ProcessFailure::SpawnFailed, spawned.error(), {}, {}});
  std::unique_ptr<Child> child = std::move(*spawned);

  ProcessResult result;
  Reader out{child->out_fd_, &result.out, &result.out_overflow, o.max_output, &result.out_tail, o.max_output_tail};
  Reader err{child->err_fd_, &result.err, &result.err_overflow, o.max_output, &result.err_tail, o.max_output_tail};
  if (out.fd >= 0) set_nonblocking(out.fd);
  if (err.fd >= 0) set_nonblocking(err.fd);
  std::string_view pending;
  if (stdin_fd >= 0) {
    set_nonblocking(stdin_fd);
    pending = *o.stdin_data;
  }

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Ended before the eventfd is closed: a stop arriving later must not write to a descriptor
  // number that another thread may have been given meanwhile.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  on_stop.emplace(stop, [wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });

  const auto start = SteadyClock::now();
  std::optional<SteadyClock::time_point> deadline;
  // On an injected clock the time limit is a sleep on that clock, on a thread of this run that
  // wakes the loop when it passes; on the real clock it is the poll's own time-out.
  std::atomic<bool> clock_expired{false};
  std::optional<std::jthread> timer;
  if (o.timeout && o.clock) {
    timer.emplace([&clock_expired, wake, clock = o.clock, limit = *o.timeout](std::stop_token stop) {
      if (!clock->sleep_for(limit, stop)) return;
      clock_expired.store(true);
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
  } else if (o.timeout) {
    deadline = start + *o.timeout;
  }
  std::optional<SteadyClock::time_point> drain_until;
  bool exited = false;
  std::optional<ProcessFailure> abandoned;

  auto finish_child = [&] {
    // The leader has exited but is not reaped yet, so its group id cannot have been reused.
    if (o.kill_group_on_exit && o.new_process_group) child->kill_group(SIGKILL);
    int st = child->wait();
    if (WIFEXITED(st)) result.exit_code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) result.signal = WTERMSIG(st);
    exited = true;
    drain_until = SteadyClock::now() + o.drain_after_exit;
  };

  while (true) {
    bool out_open = out.fd >= 0, err_open = err.fd >= 0;
    if (exited && !out_open && !err_open) break;
    if (exited && drain_until && SteadyClock::now() >= *drain_until) break;
    if (stop.stop_requested()) {
      if (exited) break;  // the child is done; what it printed stands
      abandoned = ProcessFailure::Cancelled;
      break;
    }
    auto now = SteadyClock::now();
    if (!exited && ((deadline && now >= *deadline) || clock_expired.load())) {
      abandoned = ProcessFailure::TimedOut;
      break;
    }

    std::vector<pollfd> fds;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
    if (out_open) idx_out = static_cast<int>(fds.size()), fds.push_back({out.fd, POLLIN, 0});
    if (err_open) idx_err = static_cast<int>(fds.size()), fds.push_back({err.fd, POLLIN, 0});
    if (stdin_fd >= 0) idx_in = static_cast<int>(fds.size()), fds.push_back({stdin_fd, POLLOUT, 0});
    if (!exited && child->exit_fd() >= 0) idx_pid = static_cast<int>(fds.size()), fds.push_back({child->exit_fd(), POLLIN, 0});
    fds.push_back({wake, POLLIN, 0});

    int timeout_ms = -1;
    auto limit_to = [&](SteadyClock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - SteadyClock::now()).count();
      ms = std::max<long long>(ms, 0);
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = static_cast<int>(std::min<long long>(ms, 1 << 30));
    };
    if (!exited && deadline) limit_to(*deadline);
    if (exited && drain_until) limit_to(*drain_until);
    if (!exited && child->exit_fd() < 0) limit_to(SteadyClock::now() + std::chrono::milliseconds(20));

    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) {
      // The child can no longer be watched: it is ended like one past its time limit, so
      // that the wait for it below cannot last for ever.
      abandoned = ProcessFailure::TimedOut;
      break;
    }
    if (n <= 0) {
      if (!exited && child->exit_fd() < 0 && child->try_wait()) {
        // Reaped by try_wait already; record the status.
        int st = child->wait();
        if (WIFEXITED(st)) result.exit_code = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) result.signal = WTERMSIG(st);
        exited = true;
        drain_until = SteadyClock::now() + o.drain_after_exit;
      }
      continue;
    }
    if (idx_out >= 0 && fds[idx_out].revents) {
      if (!out.read_some()) close_fd(out.fd), child->out_fd_ = -1;
    }
    if (idx_err >= 0 && fds[idx_err].revents) {
      if (!err.read_some()) close_fd(err.fd), child->err_fd_ = -1;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        close_fd(stdin_fd);
      } else {
        ssize_t w = ::write(stdin_fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) close_fd(stdin_fd);
      }
    }
    if (idx_pid >= 0 && fds[idx_pid].revents) {
      auto ended = child->peek_exit();
      if (!ended || ended->has_value()) finish_child();
    }
  }

  out.finish_tail();
  err.finish_tail();
  close_fd(stdin_fd);
  timer.reset();  // stopped and joined before the descriptor it writes to is closed
  on_stop.reset();
  ::close(wake);
  if (abandoned) {
    if (o.term_grace) {
      child->kill_group(SIGTERM);
      pollfd p{child->exit_fd(), POLLIN, 0};
      if (child->exit_fd() >= 0) ::poll(&p, 1, static_cast<int>(o.term_grace->count()));
    }
    // A supervised child's supervisor must live to end what left the process group: dropping
    // the child (kill_all) has it do so.
    if (!child->supervised()) {
      child->kill_group(SIGKILL);
      child->kill(SIGKILL);
    }
    ProcessError e{*abandoned, {}, std::move(result.out), std::move(result.err)};
    // Dropping the child reaps it in the background.
    child.reset();
    return std::unexpected(std::move(e));
  }
  if (!exited) finish_child();
  return result;
}

std::string describe_exit(const ProcessResult& result) {
  if (result.exit_code) return fmt::format("exit code {}", *result.exit_code);
  if (result.signal) return fmt::format("signal {}", *result.signal);
  return "unknown exit";
}

}  // namespace orv

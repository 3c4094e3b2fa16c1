// orvanta-supervisor: runs one command for the application and ends everything of it when the
// application goes away first (killed, crashed) or gives the command up. What it is told and
// what it answers is common/supervisor_protocol.h.
//
// It stays small and single-threaded: it is started for every command, so its start must cost
// next to nothing, and it only waits (on two descriptors) while the command runs.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/supervisor_protocol.h"

namespace {

using orv::supervisor::Record;
using orv::supervisor::RecordKind;

// Signals a command may send its parent, or that reach the command's process group as a whole
// (the application's SIGTERM, a command's own `kill 0`) while the supervisor is still in it: the
// supervisor lives on through them and only its control pipe ends it. Its child gets them back
// at their defaults.
constexpr std::array kGroupSignals = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                      SIGTSTP, SIGTTIN, SIGTTOU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGWINCH};

void report(RecordKind kind, int value) {
  Record record{static_cast<std::int32_t>(kind), value};
  ssize_t n;
  do {
    n = ::write(orv::supervisor::kStatusFd, &record, sizeof record);
  } while (n < 0 && errno == EINTR);
  // The application may be gone: nothing more to tell then.
}

// The parent's process id from /proc/<pid>/stat ("pid (name) S ppid ..."), or -1.
pid_t parent_of(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The name may hold anything, parentheses too: the fields start after the last ')'.
  char* close = std::strrchr(buf, ')');
  if (close == nullptr || close[1] == '\0' || close[2] == '\0' || close[3] == '\0') return -1;
  return static_cast<pid_t>(std::strtol(close + 4, nullptr, 10));
}

// The processes whose parent is this one. As a subreaper it is the parent of all that is left of
// the command once their own parents have died.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (parent_of(pid) == self) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// Moves this process out of the process group it leads (the command's), into a group of its own
// made by a short-lived child: what the command's group gets (its own `kill 0`, a signal to the
// whole group) no longer reaches this process, which can itself kill that group at once and live
// on to end what left it. The group keeps this process's number as its id. (A session of its own
// can't be had: the system refuses one to a process whose number is still a group's id.)
bool leave_the_command_group() {
  const pid_t self = ::getpid();
  pid_t holder = ::fork();
  if (holder < 0) return false;
  if (holder == 0) {
    // It must never outlive this process nor hold its pipes: the application tells this
    // process's end by the end of its reports.
    if (::close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < 16; ++fd) ::close(fd);  // a kernel without it: this process holds a few only
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(0);
    for (;;) ::pause();
  }
  bool left = ::setpgid(holder, holder) == 0 && ::setpgid(0, holder) == 0;
  // Its group lives on with this process in it; the holder is reaped with the others.
  ::kill(holder, SIGKILL);
  return left;
}

struct Supervisor {
  pid_t command = -1;
  bool command_ended = false;
  int sigchld_fd = -1;
  // Still in the command's process group (leaving it at the start failed).
  bool in_command_group = true;

  // Reaps every child that has ended; false once none is left at all.
  bool reap() {
    for (;;) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        if (pid == command && !command_ended) {
          command_ended = true;
          report(RecordKind::Ended, status);
        }
        continue;
      }
      if (pid < 0 && errno == EINTR) continue;
      return !(pid < 0 && errno == ECHILD);
    }
  }

  void drain_sigchld() {
    signalfd_siginfo info;
    while (::read(sigchld_fd, &info, sizeof info) > 0) {
    }
  }

  // SIGKILL to the command's process group at once, then to every child, over and over: a
  // killed process's own children become this one's (those that left the group among them), and
  // are killed in the next round. Each one signalled is a child not yet reaped, so its process id
  // can't have been taken by another process. Ends when nothing is left below.
  void end_everything() {
    if (in_command_group) in_command_group = !leave_the_command_group();
    if (!in_command_group) ::kill(-::getpid(), SIGKILL);
    while (reap()) {
      for (pid_t child : children()) ::kill(child, SIGKILL);
      if (!reap()) return;
      pollfd p{sigchld_fd, POLLIN, 0};
      ::poll(&p, 1, 20);
      drain_sigchld();
    }
  }

  // Waits for the command's end and for the application's word; gives the exit status.
  int watch() {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{orv::supervisor::kControlFd, POLLIN, 0}, pollfd{sigchld_fd, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        end_everything();  // it can no longer watch: the command must not run on unwatched
        return 1;
      }
      if (fds[1].revents != 0) {
        drain_sigchld();
        // The command has ended and nothing of it is left (what outlived its parent would be a
        // child here now): there is nothing more to watch.
        if (!reap() && command_ended) return 0;
      }
      if (fds[0].revents == 0) continue;
      char word = 0;
      ssize_t n = ::read(orv::supervisor::kControlFd, &word, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n == 1 && word == orv::supervisor::kRelease) return 0;  // what still runs is left to run
      if (n == 1) continue;
      end_everything();
      return 0;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 125;
  const char* task_file = argv[1];
  const char* path = argv[2];
  char** command_argv = argv + 3;

  sigset_t sigchld;
  sigemptyset(&sigchld);
  sigaddset(&sigchld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &sigchld, nullptr);
  for (int sig : kGroupSignals) ::signal(sig, SIG_IGN);
  // Orphans of the command (daemons, jobs of a shell that has ended) come here, not to init.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    report(RecordKind::Failed, errno);
    return 1;
  }

  int start_pipe[2];
  int go_pipe[2];
  if (::pipe2(start_pipe, O_CLOEXEC) != 0 || ::pipe2(go_pipe, O_CLOEXEC) != 0) {
    report(RecordKind::Failed, errno);
    return 1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    report(RecordKind::Failed, errno);
    return 1;
  }
  if (pid == 0) {
    ::close(orv::supervisor::kControlFd);
    ::close(orv::supervisor::kStatusFd);
    ::close(start_pipe[0]);
    ::close(go_pipe[1]);
    // Nothing of the command runs until the supervisor has left the group: a signal to the
    // group can't reach it then. Should the supervisor be gone by then, nothing runs at all.
    char go = 0;
    ssize_t got;
    do {
      got = ::read(go_pipe[0], &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(127);
    for (int sig : kGroupSignals) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (*task_file != '\0') {
      // Into its control group before anything of it runs; without one it runs all the same.
      int fd = ::open(task_file, O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, "0", 1);
        ::close(fd);
      }
    }
    ::execv(path, command_argv);
    int error = errno;
    [[maybe_unused]] ssize_t n = ::write(start_pipe[1], &error, sizeof error);
    ::_exit(127);
  }

  // Only the command writes to its output: the pipes end when it and what it started close them.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null_fd >= 0) ::dup2(null_fd, fd);
    else ::close(fd);
  }
  if (null_fd > 2) ::close(null_fd);

  ::close(go_pipe[0]);
  Supervisor supervisor;
  supervisor.command = pid;
  supervisor.in_command_group = !leave_the_command_group();
  [[maybe_unused]] ssize_t told = ::write(go_pipe[1], "g", 1);
  ::close(go_pipe[1]);

  ::close(start_pipe[1]);
  int start_error = 0;
  ssize_t got;
  do {
    got = ::read(start_pipe[0], &start_error, sizeof start_error);
  } while (got < 0 && errno == EINTR);
  ::close(start_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof start_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    report(RecordKind::Failed, start_error);
    return 0;
  }

  supervisor.sigchld_fd = ::signalfd(-1, &sigchld, SFD_CLOEXEC | SFD_NONBLOCK);
  report(RecordKind::Started, pid);
  if (supervisor.sigchld_fd < 0) {
    supervisor.end_everything();  // without it nothing tells when the command ends
    return 1;
  }
  return supervisor.watch();
}

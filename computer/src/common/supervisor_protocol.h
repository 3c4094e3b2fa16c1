// What the application and its command supervisor (the program orvanta-supervisor, started in a
// command's place) say to each other, so that a command the application stops or gives up, or one
// still running when the application goes, ends with everything it started. A command that ended
// on its own is let go: the background jobs it left run on, also after the application has gone.
//
// The application starts the supervisor as the leader of a new process group with:
//   argv: the supervisor, the control-group task file the command enters first ("" for none),
//         the command's program as a path to run, the program's name as given (its argv[0]),
//         then the program's arguments;
//   descriptors 0, 1, 2: the command's standard input, output and error;
//   kControlFd: the read end of a pipe whose write end only the application holds;
//   kStatusFd: the write end of a pipe the application reads Records from;
//   nothing else (every other descriptor is closed).
// The supervisor makes itself a child subreaper (whatever the command starts stays below it,
// even outside its process group), starts the command in the process group it leads (so the
// group's id is the supervisor's process id, which the application keeps from reuse by not
// reaping it), leaves that group for one of its own before anything of the command runs (so
// that nothing sent to the group reaches it), and reports:
//   Started (value: the command's process id) or Failed (value: errno of the start), then
//   Ended (value: the command's wait status) once the command has ended.
// The application signals the command's process group by the supervisor's id; the supervisor
// ignores the signals a command may send it but SIGKILL and SIGSTOP. Once the command has ended
// with nothing of it left, the supervisor exits; while something is left, it waits on
// kControlFd: the byte kRelease lets it exit and leave whatever is still running (a command's
// background jobs) to run on; end of file (the application has gone, or has given the command
// up) makes it kill the group and everything else below it with SIGKILL, reap it all and exit.
// Reports that end without Ended tell that the supervisor went before the command (killed):
// the application then kills what is left of the command itself, at once.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>
#include <string_view>

namespace orv::supervisor {

inline constexpr std::string_view kProgramName = "orvanta-supervisor";
inline constexpr int kControlFd = 3;
inline constexpr int kStatusFd = 4;
inline constexpr char kRelease = 'r';

enum class RecordKind : std::int32_t { Started = 1, Failed = 2, Ended = 3 };

// Written whole in one write (well below PIPE_BUF, so never split).
struct Record {
  std::int32_t kind = 0;
  std::int32_t value = 0;
};

}  // namespace orv::supervisor

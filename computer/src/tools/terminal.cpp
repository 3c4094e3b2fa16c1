/*
 * Runs one command line through the login shell in its own process group, reads its stdout and
 * stderr through non-blocking pipes into capped head-and-tail buffers, and turns the end into a
 * text and a structured ToolOutput. run_command spawns the Child; pump then polls the pipes, the
 * child's exit descriptor and an eventfd that the stop token or the injected-clock timer writes
 * to, while peek_exit records the end without reaping. On a normal end the pipes are drained
 * briefly and the child is waited for; on a stop or time-out the group gets SIGTERM, and a
 * background thread later kills everything while it holds the unreaped leader. push_utf8_chunk and
 * append_capped keep character counts right over UTF-8 split between reads.
 */
#include "tools/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "orv/clock.h"
#include "orv/process.h"
#include "orv/text.h"
#include "orv/unicode_text.h"

namespace orv::computer::tools {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Counts every byte that is not a continuation byte (10xxxxxx), so "é" (C3 A9) counts as one; the
// count is of characters only because push_utf8_chunk passes on nothing but valid UTF-8.
std::size_t count_decoded_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Byte offset after the first n characters of valid UTF-8 text.
std::size_t offset_of_char(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Each lead byte is one character; for "aéb" and n = 2 this returns 3, the index of "b". An n
  // past the character count gives the whole size.
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == 0) return i;
      --n;
    }
  }
  return text.size();
}

// The last n characters of valid UTF-8 text of `count` characters.
std::string_view last_chars(std::string_view text, std::size_t count, std::size_t n) {
  // Skips count - n characters from the front: with count 5 and n 2, the cut is at the third
  // character's byte offset.
  if (count <= n) return text;
  return text.substr(offset_of_char(text, count - n));
}


std::string shell_program() {
  // An empty SHELL counts as unset.
  if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
  return "/bin/zsh";
}

// One per output stream. fd becomes -1 once the stream has ended, which drops it from pump's poll
// set; pending holds an incomplete UTF-8 sequence from one read to the next.
struct StreamCapture {
  int fd = -1;
  std::string pending;
  CappedOutput output;

  // Reads what is there now; closes the pipe at its end or on a read error.
  void read_available() {
    std::array<char, 16384> buf;
    // Reads until EAGAIN, which only comes because run_command set O_NONBLOCK on the descriptor; a
    // blocking read here would stall pump.
    while (fd >= 0) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        append_capped(output, push_utf8_chunk(pending, std::string_view(buf.data(), static_cast<std::size_t>(n))));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of file (n == 0) or any other read error: this stream is read no more.
      fd = -1;  // the Child owns and closes the descriptor
    }
  }
};

// The last sentence of the standard error of a command whose supervisor ended before it did
// (what was left of the command has been killed by then).
constexpr std::string_view kSupervisionEnded =
    "The command's supervision ended before the command did, so what was left of it was stopped.";

// exited is set both when an end status was seen and when looking for it failed; exit_code stays
// empty on a death by signal, a lost supervisor or a failed look.
struct ExitState {
  bool exited = false;
  std::optional<int> exit_code;  // when it exited normally
  std::optional<std::string> wait_failure;
  bool supervision_lost = false;
};

// Looks at the command's end without reaping the child: the leader stays a zombie, so its
// process group id cannot be reused while the group may still be signalled.
void peek_exit(Child& child, ExitState& state) {
  // An error means the end couldn't be looked at, and counts as an end with that failure as its
  // text; an empty value means the command still runs.
  auto ended = child.peek_exit();
  if (!ended) {
    state.exited = true;
    state.wait_failure = ended.error();
    return;
  }
  if (!*ended) return;
  state.exited = true;
  // The supervisor's own end tells nothing of how the command would have ended.
  state.supervision_lost = child.supervision_lost();
  // Without an exit code the result reads "Exit code null." and counts as failed.
  if (WIFEXITED(**ended) && !state.supervision_lost) state.exit_code = WEXITSTATUS(**ended);
}

// One more line at the end of a stream's text, when there is one.
void append_line(std::string& text, std::string_view line) {
  // Keeps an empty stream from starting with a blank line.
  if (!text.empty()) text += '\n';
  text += line;
}

// Polls the pipes, the child's end and the stop wake-up until `until`, or until `done`.
template <class Done>
void pump(Child& child, StreamCapture& out, StreamCapture& err, int wake, SteadyClock::time_point until, bool watch_exit,
          ExitState& state, Done done) {
  // The poll set is rebuilt each round, since read_available may have ended a stream; out_i, err_i
  // and pid_i remember each descriptor's slot, and the wake descriptor is always added last.
  while (!done()) {
    auto now = SteadyClock::now();
    if (now >= until) return;
    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out.fd >= 0) out_i = static_cast<int>(count), fds[count++] = {out.fd, POLLIN, 0};
    if (err.fd >= 0) err_i = static_cast<int>(count), fds[count++] = {err.fd, POLLIN, 0};
    if (watch_exit && child.exit_fd() >= 0) pid_i = static_cast<int>(count), fds[count++] = {child.exit_fd(), POLLIN, 0};
    if (wake >= 0) fds[count++] = {wake, POLLIN, 0};
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    // With no exit descriptor from the Child, the end is found by peeking after every round, at
    // most 20 ms apart.
    if (watch_exit && child.exit_fd() < 0) wait_ms = std::min<long long>(wait_ms, 20);
    // The cap keeps the int argument in range when until is time_point::max, as it is on an
    // injected clock.
    int n = ::poll(fds.data(), count, static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    if (n < 0 && errno != EINTR) return;
    if (out_i >= 0 && fds[static_cast<std::size_t>(out_i)].revents) out.read_available();
    if (err_i >= 0 && fds[static_cast<std::size_t>(err_i)].revents) err.read_available();
    // Without an exit descriptor (pid_i < 0) the child is peeked at on every round, whether or not
    // poll saw anything.
    if (watch_exit && (pid_i < 0 || fds[static_cast<std::size_t>(pid_i)].revents)) peek_exit(child, state);
    // n > 0 makes sure the revents read here came from a poll that succeeded.
    if (wake >= 0 && n > 0 && fds[count - 1].revents) return;  // stop requested
  }
}

Json structured_of(const ExitState& state, bool timed_out, const std::string& out, const std::string& err,
                   const std::filesystem::path& folder) {
  Json s = Json::object();
  s["exitCode"] = state.exit_code ? Json(*state.exit_code) : Json(nullptr);
  s["timedOut"] = timed_out;
  s["stdout"] = out;
  s["stderr"] = err;
  s["cwd"] = folder.string();
  return s;
}

// For failures before any process ran: no exit code, not timed out, empty stdout, and the message
// itself as stderr.
ToolOutput early_failure(std::string text, const std::string& stderr_text, const std::filesystem::path& folder) {
  ToolOutput output = error_output(std::move(text));
  output.structured = structured_of(ExitState{}, false, "", stderr_text, folder);
  return output;
}

}  // namespace

// tail_size is char_limit - head_limit in unsigned arithmetic, so head_limit is kept at most
// char_limit; the defaults give tails of 42000 and 8400 characters.
CappedOutput make_capped_output(std::size_t char_limit, std::size_t head_limit) {
  CappedOutput output;
  output.char_limit = char_limit;
  output.head_limit = head_limit;
  return output;
}

// The head takes characters until head_limit; the rest goes to the tail, which is trimmed to
// tail_size only once it passes twice that size, so trimming happens rarely. Example: limit 10,
// head 3 (tail size 7), one 30-character chunk: 3 go to the head and 27 to the tail; 27 > 14, so
// the tail keeps its last 7, and total_chars is 30.
void append_capped(CappedOutput& o, std::string_view text) {
  std::size_t n = count_decoded_chars(text);
  o.total_chars += n;
  if (o.head_count < o.head_limit) {
    std::size_t take = std::min(o.head_limit - o.head_count, n);
    std::size_t cut = offset_of_char(text, take);
    o.head_text.append(text.substr(0, cut));
    o.head_count += take;
    text.remove_prefix(cut);
    n -= take;
  }
  o.tail_text.append(text);
  o.tail_count += n;
  if (o.tail_count > 2 * o.tail_size()) {
    o.tail_text = std::string(last_chars(o.tail_text, o.tail_count, o.tail_size()));
    o.tail_count = o.tail_size();
  }
}

std::string render_capped_output(const CappedOutput& o) {
  // When total_chars <= char_limit the tail never grew past tail_size, so head and tail hold all
  // of it. In the example above 30 - 10 = 20 characters are reported cut, between 3 head and 7
  // tail characters.
  if (o.total_chars <= o.char_limit) return o.head_text + o.tail_text;
  return o.head_text + fmt::format("\n\u2026 ({} characters cut) \u2026\n", o.total_chars - o.char_limit) +
         std::string(last_chars(o.tail_text, o.tail_count, o.tail_size()));
}

// Lead C2–DF takes one continuation byte, E0–EF two, F0–F4 three; the narrowed first-continuation
// ranges for E0, ED, F0 and F4 reject overlong forms, surrogates and values past U+10FFFF. Leads
// 80–C1 and F5–FF become U+FFFD at once.
std::string push_utf8_chunk(std::string& pending, std::string_view chunk) {
  pending.append(chunk);
  std::string out;
  const std::string_view s(pending);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool bad = false;
    for (; k <= need; ++k) {
      // Running out of bytes leaves k <= need with bad still false, which is told apart below.
      if (i + k >= s.size()) break;  // incomplete so far
      unsigned char c = byte(i + k);
      unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
      if (c < low || c > high) {
        bad = true;
        break;
      }
    }
    if (bad) {
      out += "\xEF\xBF\xBD";  // the valid prefix before the bad byte is one invalid sequence
      // Skips the lead and the continuations that were valid, but not the bad byte, which is read
      // again as a new start: E2 82 41 gives one U+FFFD, then "A".
      i += k;
      continue;
    }
    // Only an incomplete sequence at the very end waits: a chunk ending in E2 82 keeps those two
    // bytes pending.
    if (k <= need) break;  // wait for the rest of the sequence
    out.append(s.substr(i, need + 1));
    i += need + 1;
  }
  pending.erase(0, i);
  return out;
}

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // HOME first, then the user's passwd entry, then the current folder.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return ".";
}

// Only "~" and "~/…" (or "~\…") are expanded: "~/src" becomes the home folder plus "/src", while
// "~user" stays as written. A missing or blank cwd gives the home folder.
std::filesystem::path expand_home(const std::optional<std::string>& cwd, const std::filesystem::path& home) {
  std::string_view text = cwd ? trim_white_space(*cwd) : std::string_view();
  if (text.empty() || text == "~") return home;
  if (text.starts_with("~/") || text.starts_with("~\\")) return home.string() + std::string(text.substr(1));
  return std::string(text);
}

ToolOutput run_command(const RunCommandArgs& args, std::stop_token stop, ThreadGroup& background,
                       const TerminalLimits& limits) {
  const std::uint16_t timeout_seconds = args.timeout_seconds.value_or(limits.default_timeout_seconds);
  const std::filesystem::path folder = expand_home(args.cwd, home_folder());

  std::error_code ec;
  // With the error_code overload a failed check counts as no folder rather than throwing.
  if (!std::filesystem::is_directory(folder, ec)) {
    std::string message = fmt::format("The folder {} doesn't exist on this computer, so the command wasn't run.", folder.string());
    return early_failure(message, message, folder);
  }

  ProcessOptions options;
  options.program = shell_program();
  options.args = {"-lc", args.command};
  options.cwd = folder;
  // Its own process group lets kill_group signal the shell and everything it started in one call.
  options.new_process_group = true;
  options.task_limit = limits.task_limit;
  options.supervised = limits.supervised;
  auto spawned = Child::spawn(options);
  if (!spawned) {
    std::string reason = spawned.error();
    // ENOENT is matched by its message text, and the clearer message is used only when the shell
    // program itself is missing.
    if (reason == std::strerror(ENOENT) && !std::filesystem::exists(options.program, ec))
      reason = fmt::format("{} isn't available on this computer.", options.program.string());
    return early_failure("The command couldn't start.\n\nstderr:\n" + reason, reason, folder);
  }
  std::unique_ptr<Child> child = std::move(*spawned);

  StreamCapture out{child->stdout_fd(), {}, make_capped_output(limits.stdout_chars, limits.stdout_head)};
  StreamCapture err{child->stderr_fd(), {}, make_capped_output(limits.stderr_chars, limits.stderr_head)};
  for (int fd : {out.fd, err.fd})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  ExitState state;
  bool timed_out = false;
  bool stopped = false;
  // On failure wake is -1, and pump then polls without it.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    // The callback is gone before the wake-up descriptor is closed.
    std::stop_callback on_stop(stop, [wake] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
    auto deadline = SteadyClock::now() + std::chrono::seconds(timeout_seconds);
    // On an injected clock the time-out is a sleep on it that wakes the pump.
    std::optional<std::jthread> timer;
    if (limits.clock) {
      // With an injected clock only the timer's write on wake ends the wait; pump caps each poll's
      // wait itself.
      deadline = SteadyClock::time_point::max();
      timer.emplace([clock = limits.clock, wake, timeout_seconds](std::stop_token timer_stop) {
        // When sleep_for answers false the timer ends without waking the pump.
        if (!clock->sleep_for(std::chrono::seconds(timeout_seconds), timer_stop)) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
      });
    }
    pump(*child, out, err, wake, deadline, true, state, [&] { return state.exited || stop.stop_requested(); });
    // Resetting joins the timer thread, so it can't write to wake after it is closed below.
    timer.reset();
    // Neither ended nor stopped by the token: the deadline passed or the timer woke the pump.
    timed_out = !state.exited && !stop.stop_requested();
    // Covers both a time-out and a stop request, which are handled alike below.
    stopped = !state.exited;
  }
  if (wake >= 0) ::close(wake);

  if (!stopped) {
    // Background processes may still hold the pipes open; they are read for at most
    // drain_after_exit before the leader is reaped.
    pump(*child, out, err, -1, SteadyClock::now() + limits.drain_after_exit, false, state,
         [&] { return out.fd < 0 && err.fd < 0; });
    child->wait();
  } else {
    const auto stop_at = SteadyClock::now();
    // SIGTERM goes to the whole group; pump then waits up to stop_wait for the end, so an exit
    // that comes in time is still recorded.
    child->kill_group(SIGTERM);
    pump(*child, out, err, -1, stop_at + limits.stop_wait, true, state, [&] { return state.exited; });
    // Everything of the command is killed for good later; the leader is reaped only after
    // that (when the Child goes), so no signal can reach a reused process id.
    std::shared_ptr<Child> held = std::move(child);
    auto clock = limits.clock ? limits.clock : system_clock();
    // wait is what remains of hard_kill_after since the SIGTERM, so the kill lands hard_kill_after
    // after it; with the defaults, after a full stop_wait of 1500 ms, 1500 ms remain. The lambda's
    // copy of held keeps the Child, and so the unreaped leader, alive until kill_all has run.
    bool later = background.spawn([held, clock, wait = limits.hard_kill_after - (SteadyClock::now() - stop_at),
                                   within = limits.kill_within](std::stop_token stop) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wait);
      // A remainder of zero or less kills at once; stopping the background thread ends the sleep
      // early.
      if (left > std::chrono::milliseconds::zero()) (void)clock->sleep_for(left, stop);
      (void)held->kill_all(within);
    });
    // The owner is going away (shutdown): no grace is left to give.
    if (!later) (void)held->kill_all(limits.kill_within);
  }

  const std::string stdout_text = render_capped_output(out.output);
  std::string stderr_text = render_capped_output(err.output);
  if (state.wait_failure) append_line(stderr_text, *state.wait_failure);
  if (state.supervision_lost) append_line(stderr_text, kSupervisionEnded);

  std::string status;
  // The time-out is tested first, since a timed-out command is also stopped.
  if (timed_out) {
    status = fmt::format("Stopped after {}s (timeout).", timeout_seconds);
  } else if (state.wait_failure) {
    status = "The command couldn't start.";
  } else if (stopped) {
    status = "Stopped before it finished.";
  } else {
    status = state.exit_code ? fmt::format("Exit code {}.", *state.exit_code) : "Exit code null.";
  }
  std::string text = status;
  if (!stdout_text.empty()) text += "\n\nstdout:\n" + stdout_text;
  if (!stderr_text.empty()) text += "\n\nstderr:\n" + stderr_text;

  ToolOutput output = text_output(std::move(text));
  // An empty exit_code never equals 0, so a death by signal counts as failed.
  output.failed = !(state.exit_code == 0 && !state.wait_failure && !stopped);
  output.structured = structured_of(state, timed_out, stdout_text, stderr_text, folder);
  return output;
}

}  // namespace orv::computer::tools

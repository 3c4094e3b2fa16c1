// Finding or starting the engine's browser, and the proof that its DevTools port is its own.
#include "engine/browser/browser_start.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/read_file.h"
#include "orv/log.h"
#include "orv/text.h"
#include "orv/unicode_text.h"

namespace orv::computer::engine {
namespace {

namespace fs = std::filesystem;

// Finds or starts the engine's browser and proves that a DevTools port belongs to it.
// start_browser prepares the private folders and agent-browser's settings and takes the engine's
// start lock. It then tries three sources in order: the port remembered in the port file, browsers
// already running on the profile (found through their command lines), and finally a fresh launch
// on a free port, polled until it is proven or the deadline passes. prove_browser_port ties a port
// to this user, the configured executable, the profile and the port, reading the browser id before
// and after. Each proven connection rewrites the port file with port and pid.
constexpr std::string_view kConfigFile = "agent-browser.json";
constexpr std::string_view kPortFile = "chrome-direct.json";
constexpr std::string_view kProfileFolder = "chrome-profile";
constexpr std::string_view kProfileArg = "--user-data-dir=";
constexpr std::string_view kPortArg = "--remote-debugging-port=";
constexpr std::string_view kAppBundleMarker = ".app/Contents/MacOS/";
constexpr std::string_view kNotStartedText = "The browser didn't start within 20 seconds.";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Creates the folder (with its parents), gives it mode 0700 and checks that it is a real folder
// of this user that nobody else can enter: agent-browser's configuration there can run commands.
enum class FolderState { Ready, NotCreated, NotPrivate };
FolderState prepare_private_folder(const fs::path& dir) {
  auto private_folder = [&](const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
  };
  struct stat st{};
  // lstat looks at the path itself, so a symbolic link standing in the folder's place is never
  // Ready here.
  if (::lstat(dir.c_str(), &st) == 0 && private_folder(st)) return FolderState::Ready;  // as every start leaves it
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories reports no error for a folder that already exists, so an existing folder
  // with the wrong mode goes on to the chmod below.
  if (ec) return FolderState::NotCreated;
  ::chmod(dir.c_str(), 0700);
  // The result of chmod is not read; this second lstat decides. A folder of another user, or one
  // whose mode didn't change, is NotPrivate.
  if (::lstat(dir.c_str(), &st) != 0) return FolderState::NotCreated;
  return private_folder(st) ? FolderState::Ready : FolderState::NotPrivate;
}

// No port or state file of ours is anywhere near this large.
std::optional<std::string> read_text_file(const fs::path& file) { return read_file_bounded(file, 64 * 1024); }

// The stream's failure state is sticky, so the result is true only when opening, writing and
// closing all succeeded.
bool write_text_file(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return static_cast<bool>(out);
}

// "exit code N" or "signal N" of a wait status.
std::string exit_text(int status) {
  // A status from SIGKILL reads "signal 9"; an exit status of 256 reads "exit code 1".
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  if (WIFEXITED(status)) return fmt::format("exit code {}", WEXITSTATUS(status));
  return fmt::format("status {}", status);
}

// A launched browser that ended before its port was proven: the log says how, and why when the
// cause is plain (Chromium refuses to run as root with its sandbox on; the sandbox stays on).
void log_early_exit(std::uint16_t port, int status, const std::vector<std::string>& args) {
  log_warn(kAgentBrowserTarget, "computer-browser-exited-before-ready port={} status=\"{}\"", port, exit_text(status));
  // The root hint is logged only when the args don't already turn the sandbox off.
  bool no_sandbox = std::find(args.begin(), args.end(), "--no-sandbox") != args.end();
  if (::geteuid() == 0 && !no_sandbox)
    log_warn(kAgentBrowserTarget,
             "computer-browser-root-without-sandbox reason=\"the browser doesn't run as root with its sandbox on; run "
             "Orvanta as an ordinary user\"");
}

// A pseudo-random offset below kPortDrawRange, from a generator seeded per thread.
std::uint32_t draw_port_offset() {
  // Seeded once per thread from random_device, so concurrent starts never share a generator.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen() % kPortDrawRange);
}

// The port after the first "--remote-debugging-port=" of a command line (up to its next
// occurrence): its leading digits, when they make a port of at least 20000.
std::optional<std::uint16_t> command_line_port(std::string_view line) {
  // For "chrome --remote-debugging-port=20345 --x", rest is "20345 --x" and the digits give 20345;
  // "--remote-debugging-port=abc" gives nothing.
  std::size_t at = line.find(kPortArg);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kPortArg.size());
  rest = rest.substr(0, rest.find(kPortArg));
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, value);
  // from_chars into 32 bits fails on very long digit runs. Values above 65535 are refused before
  // the narrowing cast, and values below kLowestBrowserPort are refused too.
  if (ec != std::errc() || value > 65535 || value < kLowestBrowserPort) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The one argument beginning with prefix, its rest; none when absent or repeated.
std::optional<std::string_view> single_arg_value(const std::vector<std::string>& args, std::string_view prefix) {
  // For {"--user-data-dir=/a", "--user-data-dir=/b"} the result is none. The view points into
  // args, so it is valid only while args lives.
  std::optional<std::string_view> found;
  for (const auto& a : args) {
    if (!a.starts_with(prefix)) continue;
    if (found) return std::nullopt;
    found = std::string_view(a).substr(prefix.size());
  }
  return found;
}

}  // namespace

// held_ is cleared under the mutex and one waiter is notified after the lock is released.
void StartLock::unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

bool StartLock::lock(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The stop-aware wait returns the predicate's value, so it returns false when a stop arrives
  // while another start still holds the lock.
  if (!cv_.wait(lock, stop, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

// Accepts {"port":N} or [N]. The result is 32 bits wide, so a value such as 70000 comes back and
// the caller must check the range.
std::optional<std::uint32_t> read_stored_port(const fs::path& file) {
  auto text = read_text_file(file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto json = parse_json(*text);
  if (!json) return std::nullopt;
  const Json* port = nullptr;
  if (json->is_object()) {
    port = json_object_get(*json, "port");
  } else if (json->is_array() && json->size() == 1) {
    port = &(*json)[0];
  } else {
    return std::nullopt;
  }
  // Floating numbers such as 20000.0 are not integers here and are refused.
  if (port == nullptr || !port->is_number_integer()) return std::nullopt;  // absent, null, other kinds
  if (port->is_number_unsigned()) {
    auto v = port->get<std::uint64_t>();
    if (v <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;  // negative or too large
}

void write_stored_port(const fs::path& file, std::uint16_t port, std::optional<std::uint32_t> pid) {
  // The pid is included only once a browser is proven; the write before a launch has the port
  // alone.
  std::string text = pid ? fmt::format("{{\"port\":{},\"pid\":{}}}\n", port, *pid) : fmt::format("{{\"port\":{}}}\n", port);
  // A warm start finds the file as it would write it: leave it be.
  struct stat st{};
  // A regular file with mode 0600, the same size and the same text is left untouched. Otherwise it
  // is truncated and rewritten, and chmod runs only after a successful write.
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
      static_cast<std::size_t>(st.st_size) == text.size() && read_text_file(file) == text)
    return;
  if (write_text_file(file, text)) ::chmod(file.c_str(), 0600);
}

// These profile and port arguments are exactly what prove_browser_port and the command-line search
// look for in a running browser.
std::vector<std::string> browser_launch_args(const fs::path& profile, std::uint16_t port) {
  return {std::string(kProfileArg) + profile.string(), fmt::format("{}{}", kPortArg, port), "--no-first-run",
          "--no-default-browser-check"};
}

// The token must be bounded on both sides by the line's ends, a blank, a tab or a quote.
// "--user-data-dir=/p" doesn't match inside "--user-data-dir=/p/x", and the search then resumes
// past that occurrence.
bool has_arg_token(std::string_view line, std::string_view token) {
  auto boundary = [](char c) { return c == '\t' || c == ' ' || c == '"'; };
  if (token.empty()) return false;
  for (std::size_t at = line.find(token); at != std::string_view::npos; at = line.find(token, at + token.size())) {
    bool before = at == 0 || boundary(line[at - 1]);
    std::size_t end = at + token.size();
    bool after = end == line.size() || boundary(line[end]);
    if (before && after) return true;
  }
  return false;
}

// Any failed step gives nothing. The steps are: a first id and a browser path, one listener pid,
// an owner equal to the effective uid, an executable equal to the configured path, no "--type"
// child argument, exactly one profile argument and one port argument that match, and a second id
// equal to the first.
std::optional<ProvenBrowser> prove_browser_port(AgentBrowserEngine& engine, const fs::path& profile,
                                                std::uint16_t port, const std::optional<std::string>& first_id,
                                                std::stop_token stop) {
  const AgentBrowserSetup& s = engine.setup();
  if (!first_id || !s.browser_path) return std::nullopt;
  auto pid = s.host->listener_pid(port, stop);
  if (!pid) return std::nullopt;
  auto owner = s.host->process_uid(*pid);
  if (!owner || *owner != ::geteuid()) return std::nullopt;
  auto process = s.host->process_args(*pid, stop);
  if (!process || !is_valid_utf8(process->executable) || process->executable != s.browser_path->string())
    return std::nullopt;
  for (const auto& a : process->args)
    if (a == "--type" || a.starts_with("--type=")) return std::nullopt;
  auto profile_value = single_arg_value(process->args, kProfileArg);
  if (!profile_value || *profile_value != profile.string()) return std::nullopt;
  auto port_value = single_arg_value(process->args, kPortArg);
  if (!port_value || *port_value != std::to_string(port)) return std::nullopt;
  // The process checks run between the two id reads, so a browser replaced meanwhile shows a
  // different id. A look that got no answer carries no id and proves nothing.
  auto second_id = s.host->browser_ws_id(port, stop).id;
  if (!second_id) return std::nullopt;
  if (*second_id != *first_id) {
    log_warn(kAgentBrowserTarget, "computer-browser-changed-during-proof port={}", port);
    return std::nullopt;
  }
  return ProvenBrowser{*pid, *first_id, port};
}

std::expected<BrowserConnection, std::string> start_browser(AgentBrowserEngine& engine, std::stop_token cancel) {
  const AgentBrowserSetup& s = engine.setup();
  std::error_code ec;
  if (!s.agent_browser_path || !fs::is_regular_file(*s.agent_browser_path, ec)) return fail(kHelperMissingText);

  // state_dir is always checked; own_temp_dir only when set. Both must come out private before
  // anything else.
  for (const auto& dir : {s.own_temp_dir, std::optional<fs::path>(s.state_dir)}) {
    if (!dir) continue;
    switch (prepare_private_folder(*dir)) {
      case FolderState::NotCreated:
        return fail("Couldn't prepare the browser's folder.");
      case FolderState::NotPrivate:
        return fail(kFolderNotPrivateText);
      case FolderState::Ready:
        break;
    }
  }
  const fs::path config = s.state_dir / kConfigFile;
  // An absent file reads as empty. Any text other than "{}" (after trimming) is replaced by
  // "{}\n".
  auto config_text = read_text_file(config).value_or("");
  if (trim_white_space(config_text) != "{}" && !write_text_file(config, "{}\n"))
    return fail("Couldn't prepare the browser's settings.");

  // From here on a stop abandons the start at its current wait.
  auto stopped = [&] { return cancel.stop_requested(); };
  if (!s.browser_path) return fail(kNoBrowserText);
  // A false result means the cancel fired while another start held the lock. From here on, Unlock
  // releases it on every return.
  if (!engine.start_lock().lock(cancel)) return fail(kBrowserStopped);
  struct Unlock {
    StartLock& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{engine.start_lock()};

  const fs::path profile = s.state_dir / kProfileFolder;
  const fs::path port_file = s.state_dir / kPortFile;
  auto connected = [&](const ProvenBrowser& proven) {
    write_stored_port(port_file, proven.port, proven.pid);
    return BrowserConnection{*s.agent_browser_path, config, proven.browser_id, proven.port};
  };

  // The remembered port.
  std::optional<std::uint16_t> candidate;
  std::optional<std::uint16_t> refused;
  // A stored value below kLowestBrowserPort or above 65535 is ignored as if no port were stored.
  if (auto stored = read_stored_port(port_file); stored && *stored >= kLowestBrowserPort && *stored <= 65535) {
    auto port = static_cast<std::uint16_t>(*stored);
    // No answer means the port may be free and becomes the candidate for reuse. An answer that
    // fails the proof marks the port refused, so the draw below never picks it.
    if (auto version = s.host->browser_version(port, cancel); !version) {
      candidate = port;
    } else if (auto proven = prove_browser_port(engine, profile, port, version->browser_id, cancel)) {
      return connected(*proven);
    } else if (!stopped()) {
      log_warn(kAgentBrowserTarget, "computer-browser-port-not-ours port={}", port);
      refused = port;
    }
    if (stopped()) return fail(kBrowserStopped);
  }

  // Browsers already running on the profile (main processes only).
  const std::string profile_token = std::string(kProfileArg) + profile.string();
  bool kept_any = false;
  for (const auto& line : s.host->process_command_lines(cancel)) {
    // Child processes carry " --type=", and the profile argument must appear as a whole token.
    if (line.find(" --type=") != std::string::npos || !has_arg_token(line, profile_token)) continue;
    kept_any = true;
    auto port = command_line_port(line);
    if (!port) continue;
    auto version = s.host->browser_version(*port, cancel);
    if (!version) continue;
    if (auto proven = prove_browser_port(engine, profile, *port, version->browser_id, cancel)) return connected(*proven);
  }
  if (stopped()) return fail(kBrowserStopped);
  // A main process on the profile that couldn't be proven (no port, no answer or a failed proof)
  // blocks the start rather than opening a second browser on the same profile.
  if (kept_any)
    return fail(
        "The Orvanta's browser window is open without the connection it needs. Quit that window (the one Orvanta "
        "opened, not your everyday browser) and try again.");

  // A port: the remembered one when free, else a fresh draw.
  std::optional<std::uint16_t> port;
  if (candidate && s.host->port_is_free(*candidate)) port = candidate;
  // Up to kPortDraws random tries, each skipping the refused port and any port the host reports
  // busy.
  for (int draw = 0; !port && draw < kPortDraws; ++draw) {
    auto p = static_cast<std::uint16_t>(kLowestBrowserPort + draw_port_offset());
    if (p != refused && s.host->port_is_free(p)) port = p;
  }
  if (!port) return fail("No free local port for the browser.");

  // The port is recorded before the launch, without a pid, so a later start looks there first.
  write_stored_port(port_file, *port, std::nullopt);
  fs::create_directories(profile, ec);
  if (ec) return fail("Couldn't prepare the browser's profile.");
  ::chmod(profile.c_str(), 0700);

  std::vector<std::string> args = browser_launch_args(profile, *port);
  args.insert(args.end(), s.extra_browser_args.begin(), s.extra_browser_args.end());
  fs::path program = *s.browser_path;
  std::string exe = s.browser_path->string();
  // For "/Applications/X.app/Contents/MacOS/X", at + 4 keeps "/Applications/X.app". "-n" asks open
  // for a new instance, and the browser's arguments follow "--args".
  if (std::size_t at = exe.find(kAppBundleMarker); is_valid_utf8(exe) && at != std::string::npos) {
    program = "/usr/bin/open";
    std::vector<std::string> open_args{"-n", "-a", exe.substr(0, at + 4), "--args"};
    args.insert(args.begin(), open_args.begin(), open_args.end());
  }
  if (auto error = s.host->launch(program, args)) return fail(*error);

  // Wait for it to answer and prove itself.
  const auto deadline = s.clock->steady_now() + kBrowserStartWait;
  std::optional<ProvenBrowser> proven;
  while (!proven) {
    if (stopped()) return fail(kBrowserStopped);
    if (s.clock->steady_now() >= deadline) return fail(kNotStartedText);
    if (auto version = s.host->browser_version(*port, cancel))
      proven = prove_browser_port(engine, profile, *port, version->browser_id, cancel);
    if (proven) break;
    // A browser that has already ended will never answer: no need to wait out the deadline.
    if (auto status = s.host->launched_exit_status()) {
      log_early_exit(*port, *status, args);
      return fail(kNotStartedText);
    }
    if (!s.clock->sleep_for(kBrowserStartPause, cancel)) return fail(kBrowserStopped);
  }
  if (stopped()) return fail(kBrowserStopped);
  log_info(kAgentBrowserTarget, "computer-browser-started port={}", *port);
  // The port file is written with the pid before the tabs are closed, so it is kept even when a
  // stop arrives during close_blank_tabs.
  BrowserConnection connection = connected(*proven);
  s.host->close_blank_tabs(*port, cancel);
  // A stop after closing the tabs still fails the start, even though the browser was proven.
  if (stopped()) return fail(kBrowserStopped);
  return connection;
}

}  // namespace orv::computer::engine

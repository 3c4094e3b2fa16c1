// Drives the cua-driver helper: a daemon this engine starts (serving a Unix socket in a private
// folder), reached per step by a short client run of the same program,
//   cua-driver call --socket <socket> <tool>   with the arguments as compact JSON on stdin,
// answering JSON on standard output.
//
// Thread-safety: every operation may be called from any thread. One start runs at a time (the
// start lock, held across the whole start); the daemon slot, the version cache and the
// screenshot scale are each under a short mutex never held across a wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/thread_group.h"
#include "engine/engine_text.h"
#include "orv/computer/engine.h"
#include "orv/clock.h"
#include "orv/process.h"

namespace orv::computer::engine {

inline constexpr std::string_view kCuaMissingText = kMissingComponentText;
inline constexpr std::string_view kCuaCouldNotStartText =
    "Orvanta couldn't start the part of itself that controls this computer. Quit and reopen the app; "
    "if it keeps happening, reinstall it.";
inline constexpr std::string_view kCuaUncachedVersion = "0.37.0";
inline constexpr std::string_view kCuaNoAnswerText = "Computer control didn't answer.";
// A JSON answer nested too deeply to read: whatever it said (an error among it) stays unknown.
inline constexpr std::string_view kCuaUnreadableText = "Computer control's answer couldn't be read.";
inline constexpr std::uint32_t kCuaScreenshotLimit = 1280;
inline constexpr std::size_t kCuaErrorTextChars = 2000;
// A Unix socket path must fit sun_path with its terminating zero: 104 bytes on macOS, 108 on Linux.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// The engine's time limits; tests shorten them.
struct CuaTimings {
  std::chrono::milliseconds version_timeout{10'000};
  std::chrono::milliseconds ready_deadline{20'000};
  std::chrono::milliseconds probe_timeout{5'000};
  std::chrono::milliseconds probe_interval{250};
  std::chrono::milliseconds call_timeout{60'000};
};

// One finished client run: its output decoded as UTF-8 (invalid bytes replaced).
struct CuaCallOutput {
  std::string out;
  std::string err;
  bool success = false;  // exited normally with status 0
};

// The only place the client runs. Errors: "Computer control couldn't be reached: {}",
// "Computer control didn't answer in time.", "The operation was aborted.".
[[nodiscard]] std::expected<CuaCallOutput, std::string> cua_call(std::chrono::milliseconds limit,
                                                                 const std::filesystem::path& program,
                                                                 const std::string& socket, std::string_view tool,
                                                                 const Json& args, std::stop_token cancel);

// The version in a --version text: the first run of digits and dots with three non-empty parts.
[[nodiscard]] std::optional<std::string> parse_cua_version(std::string_view text);

struct CuaSocketPath {
  std::string socket;  // <folder>/d.sock
  std::filesystem::path folder;
};
// A new private (0700) folder "orv-<pid>-<n>-<nanos>" in the temporary folder, or in /tmp when
// the temporary folder's path would make the socket path too long.
[[nodiscard]] std::expected<CuaSocketPath, std::string> make_cua_socket_path();

// The argument copy sent for a tool: coordinates scaled after a shrunk screenshot (click,
// type_text, scroll without a window or element reference), max_dimension held to 1..1280.
[[nodiscard]] Json rewrite_cua_args(std::string_view tool, const Json& args, double scale);

// The member "<name>_<field>" as an unsigned 32-bit number when it is a non-negative whole number.
[[nodiscard]] std::optional<std::uint32_t> find_result_field(std::string_view name, const Json& object,
                                                             std::string_view field);

// The answer of a finished run as a ToolOutput (text, picture, structured value, failed flag).
[[nodiscard]] ToolOutput read_cua_answer(const CuaCallOutput& call);

// The screenshot shrink: the picture's bytes in, its pixels within 1280 x 1280 out (plain RGB,
// for the relay's picture job to encode), or nothing.
[[nodiscard]] std::optional<ToolImage> shrink_screenshot(std::string_view bytes);

class CuaDriverEngine final : public Engine {
 public:
  // The engine's own waits (the daemon's ready deadline, the pause between probes) are
  // measured on clock (none: the real one); each helper run's limit is real time.
  CuaDriverEngine(std::optional<std::filesystem::path> program, std::optional<std::string> host_bundle_id,
                  CuaTimings timings = {}, std::shared_ptr<Clock> clock = nullptr);
  ~CuaDriverEngine() override;

  std::string name() const override { return "cua-driver"; }
  std::expected<std::string, std::string> start(std::stop_token stop) override;
  bool is_running() override { return daemon_socket_if_alive().has_value(); }
  using Engine::perform;
  std::expected<ToolOutput, std::string> perform(std::string_view tool, const Json& args, const StepOptions& options,
                                                 std::stop_token cancel) override;
  void stop() override;
  // Its picture jobs.
  std::size_t end_jobs(std::chrono::steady_clock::time_point deadline) override {
    return jobs_.stop_and_join(deadline);
  }

  // The daemon's socket when one runs; a daemon found dead is dropped (its folder removed).
  std::optional<std::string> daemon_socket_if_alive();
  double screenshot_scale() const;
  // The running daemon's process id and folder (for tests and diagnostics).
  std::optional<int> daemon_pid() const;
  std::optional<std::filesystem::path> daemon_folder() const;

 private:
  struct CuaDaemon;
  class StartLock;

  std::expected<std::string, std::string> start_locked(std::stop_token stop);

  std::optional<std::filesystem::path> program_;
  std::optional<std::string> host_bundle_id_;
  CuaTimings timings_;
  std::shared_ptr<Clock> clock_;

  mutable std::mutex daemon_mu_;
  std::unique_ptr<CuaDaemon> daemon_;

  std::mutex start_mu_;
  std::condition_variable_any start_cv_;
  bool starting_ = false;

  mutable std::mutex version_mu_;
  std::optional<std::string> version_;

  mutable std::mutex scale_mu_;
  double scale_ = 1.0;

  ThreadGroup jobs_;  // last: its threads end before the members they may use
};

}  // namespace orv::computer::engine

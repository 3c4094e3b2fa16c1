// The computer relay: one long-lived thread that polls the service's computer API, takes one
// command at a time, judges it, runs it and posts the result. The application starts it once
// and afterwards only talks to it through the RelayHandle.
//
// Threads: the relay thread, one executor per step (with its deadline timer and still-wanted
// watch) and the executors of stopped steps that have not ended yet. Every one is owned by the
// relay and joined by shutdown_relay, which returns within 3 s; so is the engines' own work
// (Engine::end_jobs, BrowserEngine::end_jobs) within the same 3 s.
// Thread-safety: every RelayHandle operation may be called from any thread, also from inside
// the host's status_changed (a status change made there is delivered right after the one
// under way). See host.h for which thread calls the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <variant>

#include "orv/clock.h"
#include "orv/computer/browser_engine.h"
#include "orv/computer/engine.h"
#include "orv/computer/host.h"
#include "orv/computer/status.h"
#include "orv/computer/transport.h"

namespace orv::computer {

inline constexpr std::string_view kRelayProtocolVersion = "2026-12-01.1";
// shutdown_relay returns within this, leaving a thread that doesn't end to end on its own.
inline constexpr std::chrono::seconds kRelayShutdownLimit{3};

struct RelayConfig {
  std::string base_url;  // the app URL; only scheme, host and port matter
  std::string device_id;
  std::string label;
  std::string app_version;
  bool enabled = false;
  Platform platform = Platform::Darwin;
};

struct RelayOptions {
  std::optional<std::filesystem::path> downloads_dir;
  BrowserEnginePtr browser_engine;
  std::uint64_t phone_consent_epoch = 0;
  bool desktop_only = false;
  bool allow_phone_calls = false;
  // Seams for tests; the application leaves them as they are (real clock, HTTP transport,
  // the real limits).
  std::shared_ptr<Clock> clock;
  std::shared_ptr<RelayTransport> transport;
  // How long a stopped step may take to end by itself before its result is posted without it.
  std::chrono::milliseconds step_grace{2000};
  // The largest file a download may write (1 GiB).
  std::uint64_t download_limit = 1073741824;
};

struct VoiceAttestation {
  std::string attestation;
  std::int64_t expires_at = 0;
};
enum class VoiceAttestError { Unavailable, ComputerOff, RelayError };

struct RelayShared;
struct RelayTestAccess;

class RelayHandle {
 public:
  explicit RelayHandle(std::shared_ptr<RelayShared> shared);
  // Shuts the relay down (see shutdown_relay).
  ~RelayHandle();
  RelayHandle(const RelayHandle&) = delete;
  RelayHandle& operator=(const RelayHandle&) = delete;

  // A copy of the status, taken under the status lock.
  [[nodiscard]] ComputerStatus status_snapshot() const;
  // Abandons the poll under way and ends any wait; the next session starts at once.
  void restart_relay_session();
  // Ends the wait between polls; the next cycle re-reads the permissions.
  void wake_relay();
  // Stops the running step, if any; the step ends on its own thread.
  void cancel_running_step();
  // Switches computer control. Off also stores the epoch, cancels the running step, stops
  // the engine and restarts the session; on clears an engine error so the engine is tried
  // again. Each status change is delivered to the host before this returns.
  void set_relay_enabled(bool enabled, std::uint64_t phone_consent_epoch);
  // Switches calls from the phone (ignored for a desktop-only relay); off also stops a step
  // that came from the phone.
  void set_relay_allow_phone_calls(bool allow, std::uint64_t phone_consent_epoch);
  // Stops the desktop engine's helper (when the application quits, after cancelling the step).
  void stop_engine();
  [[nodiscard]] std::expected<VoiceAttestation, VoiceAttestError> fetch_voice_attestation();
  // Stops the relay for good: cancels the step and the poll, stops the engine, joins every
  // thread of the relay, ends the engines' own work (a clipboard restore under way may finish
  // while there is time) and closes the host. Returns within 3 s; from then on no call reaches
  // the host. Calling it again does nothing.
  void shutdown_relay();

 private:
  friend struct RelayTestAccess;
  std::shared_ptr<RelayShared> shared_;
  std::mutex task_mu_;
  bool shut_down_ = false;
};

[[nodiscard]] std::unique_ptr<RelayHandle> start_relay(RelayConfig config, std::shared_ptr<ComputerHost> host,
                                                       EnginePtr engine, RelayOptions options);

}  // namespace orv::computer

// The computer relay: one long-lived thread that polls the service's computer API, takes one
// command at a time, judges it, runs it and posts the result. The application starts it once
// and afterwards only talks to it through the RelayHandle.
//
// Thread-safety: every RelayHandle operation may be called from any thread.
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
  // Seams for tests; the application leaves them empty (real clock, HTTP transport).
  std::shared_ptr<Clock> clock;
  std::shared_ptr<RelayTransport> transport;
};

struct VoiceAttestation {
  std::string attestation;
  std::int64_t expires_at = 0;
};
enum class VoiceAttestError { Unavailable, ComputerOff, RelayError };

struct RelayShared;

class RelayHandle {
 public:
  RelayHandle(std::shared_ptr<RelayShared> shared, std::jthread task);
  ~RelayHandle();
  RelayHandle(const RelayHandle&) = delete;
  RelayHandle& operator=(const RelayHandle&) = delete;

  [[nodiscard]] ComputerStatus status_snapshot() const;
  // Abandons the poll under way and ends any wait; the next session starts at once.
  void restart_relay_session();
  // Ends the wait between polls; the next cycle re-reads the permissions.
  void wake_relay();
  void cancel_running_step();
  void set_relay_enabled(bool enabled, std::uint64_t phone_consent_epoch);
  void set_relay_allow_phone_calls(bool allow, std::uint64_t phone_consent_epoch);
  [[nodiscard]] std::expected<VoiceAttestation, VoiceAttestError> fetch_voice_attestation();
  // Stops the relay for good: waits up to 3 s for its thread, then leaves it behind.
  void shutdown_relay();

  const std::shared_ptr<RelayShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<RelayShared> shared_;
  std::mutex task_mu_;
  std::optional<std::jthread> task_;
};

[[nodiscard]] std::unique_ptr<RelayHandle> start_relay(RelayConfig config, std::shared_ptr<ComputerHost> host,
                                                       EnginePtr engine, RelayOptions options);

}  // namespace orv::computer

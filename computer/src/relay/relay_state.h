// The relay's shared state, held by the relay thread, its step threads and the application's
// handle. Each lock guards one thing and is held briefly, never across a wait, except the
// token-cache lock, which is held across the whole token exchange (so concurrent callers
// reuse one exchange); the status lock is only ever taken inside it, never the other way round.
// The host is never called with a relay lock held, except the token-cache lock around the
// credential operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "orv/clock.h"
#include "command/element_table.h"
#include "orv/computer/relay.h"

namespace orv::computer {

struct CachedToken {
  std::string token;
  std::int64_t expires_at = 0;  // Unix milliseconds
};

struct RunningStep {
  std::stop_source stop;
  std::uint64_t sequence = 0;
  bool from_phone = false;
};

struct RelayShared {
  RelayConfig config;
  std::filesystem::path downloads_dir;
  std::shared_ptr<ComputerHost> host;
  EnginePtr engine;
  std::shared_ptr<RelayTransport> transport;
  std::stop_source shutdown;
  BrowserEnginePtr browser_engine;
  std::shared_ptr<Clock> clock;

  mutable std::mutex status_mu;
  ComputerStatus status;

  std::mutex token_mu;  // held across the token exchange
  std::optional<CachedToken> token_cache;

  std::mutex wake_mu;
  std::stop_source wake;
  std::mutex poll_abort_mu;
  std::stop_source poll_abort;

  std::mutex step_mu;
  std::optional<RunningStep> running_step;

  std::atomic<std::uint64_t> phone_consent_epoch{0};
  std::atomic<std::uint64_t> step_counter{0};

  std::mutex start_failure_mu;
  std::optional<std::chrono::steady_clock::time_point> last_start_failure;

  bool desktop_only = false;

  ElementTable elements;

  // How long a stopped step may take to end by itself before it is abandoned. A setting only
  // so that tests need not wait the real 2 s.
  std::atomic<std::int64_t> step_grace_ms{2000};
  [[nodiscard]] std::chrono::milliseconds step_grace() const { return std::chrono::milliseconds(step_grace_ms.load()); }
  // The largest file a download may write (1 GiB); a setting only so that tests can use a small one.
  std::atomic<std::uint64_t> download_limit{1073741824};

  [[nodiscard]] ComputerStatus status_copy() const {
    std::lock_guard lock(status_mu);
    return status;
  }
  // Changes the status under its lock, then hands a copy to the host after releasing it.
  void publish(const std::function<void(ComputerStatus&)>& change) {
    ComputerStatus copy;
    {
      std::lock_guard lock(status_mu);
      change(status);
      copy = status;
    }
    host->status_changed(std::move(copy));
  }
  // Like publish, but only when change answers true (it looks and changes under one lock).
  void publish_if(const std::function<bool(ComputerStatus&)>& change) {
    ComputerStatus copy;
    {
      std::lock_guard lock(status_mu);
      if (!change(status)) return;
      copy = status;
    }
    host->status_changed(std::move(copy));
  }
  [[nodiscard]] std::stop_token wake_token() {
    std::lock_guard lock(wake_mu);
    return wake.get_token();
  }
  [[nodiscard]] std::stop_token poll_abort_token() {
    std::lock_guard lock(poll_abort_mu);
    return poll_abort.get_token();
  }
  // Puts a fresh token in the slot and gives back the previous source.
  static std::stop_source replace_cancel_token(std::mutex& mu, std::stop_source& slot) {
    std::lock_guard lock(mu);
    std::stop_source old = std::move(slot);
    slot = std::stop_source();
    return old;
  }
  [[nodiscard]] std::int64_t now_unix_ms() const { return unix_millis(clock->wall_now()); }
};

}  // namespace orv::computer

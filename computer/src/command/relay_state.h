// The relay's state, shared by the relay thread, the threads of its steps and the handle the
// application keeps. Nothing outside the relay sees it: the application reaches it only
// through RelayHandle operations. It lives with the command path, which uses most of it (and
// with it the host gate, the status publisher and the token source it holds), so that the
// relay's session loop includes the command path and never the other way round.
//
// Locks: each guards one thing and is held briefly, never across a wait and never while the
// host is called (the status publisher, the token source, the cancellation slots, the step
// slot and the start-failure time each have their own). The host is only called through the
// HostGate, which the shutdown closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "command/device_token.h"
#include "command/host_gate.h"
#include "command/status_publisher.h"
#include "command/step_timer.h"
#include "common/thread_group.h"
#include "common/worker_pool.h"
#include "orv/clock.h"
#include "orv/computer/relay.h"
#include "orv/oneshot.h"
#include "records/approvals.h"
#include "records/element_table.h"

namespace orv::computer {

// A cancellation token that is renewed: replacing it cancels the one handed out before.
class CancelSlot {
 public:
  [[nodiscard]] std::stop_token token() {
    std::lock_guard lock(mu_);
    return source_.get_token();
  }
  // Puts a fresh token in place and cancels the previous one.
  void replace_and_cancel() {
    std::stop_source old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(source_, std::stop_source());
    }
    old.request_stop();
  }

 private:
  std::mutex mu_;
  std::stop_source source_;
};

struct RunningStep {
  std::stop_source stop;
  std::uint64_t sequence = 0;
  bool from_phone = false;
};

// The most threads a relay keeps at once. Each executor that ignores its stop past its grace
// keeps one; with this many kept, the relay's work waits for one to come free rather than
// threads multiplying without bound.
inline constexpr std::size_t kRelayThreads = 8;

struct RelayShared {
  RelayShared(RelayConfig config, std::shared_ptr<ComputerHost> host, EnginePtr engine, RelayOptions options,
              Permissions permissions);
  RelayShared(const RelayShared&) = delete;
  RelayShared& operator=(const RelayShared&) = delete;

  // Fixed for the relay's life.
  const RelayConfig config;
  const std::filesystem::path downloads_dir;
  const EnginePtr engine;
  const BrowserEnginePtr browser_engine;
  const std::shared_ptr<RelayTransport> transport;
  const std::shared_ptr<Clock> clock;
  const bool desktop_only;
  const std::chrono::milliseconds step_grace;
  const std::uint64_t download_limit;

  HostGate host;
  StatusPublisher status;
  TokenSource tokens{*this};

  // Ends the relay: every wait and request of the relay and its steps watches it.
  std::stop_source shutdown;
  // Requested once the shutdown has given the relay's threads half its time: ends the one
  // request still let run at shutdown, the last send of a result.
  std::stop_source abandon;
  CancelSlot wake;
  CancelSlot poll_abort;

  std::atomic<std::uint64_t> phone_consent_epoch{0};

  std::mutex step_mu;
  std::optional<RunningStep> running_step;
  std::atomic<std::uint64_t> step_counter{0};

  std::mutex start_failure_mu;
  std::optional<std::chrono::steady_clock::time_point> last_start_failure;

  ElementTable elements;
  ApprovalBook approvals;

  // The relay's threads: the one running the session loop (and its steps), the still-wanted
  // watch of a step still running 3 s in, and, once a stopped step's executor has run past its
  // grace, the thread that carries the relay's work on while that one is left with it. A thread
  // starts only while every one is busy, up to kRelayThreads; the shutdown waits for them.
  WorkerPool relay_threads{kRelayThreads};
  // The deadline, first still-wanted check and grace of the running step.
  StepTimer step_timer{*this};
  // The thread running the session loop now.
  std::atomic<std::thread::id> relay_thread;
  // Work a step hands off that may outlast it (a command's stop sequence); the shutdown waits
  // for it.
  ThreadGroup workers;
  // Set by the session loop as its last act at shutdown.
  Oneshot<bool> relay_thread_ended;

  [[nodiscard]] ComputerStatus status_copy() const { return status.snapshot(); }
  [[nodiscard]] std::int64_t now_unix_ms() const { return unix_millis(clock->wall_now()); }
  // Cancels the running step when one runs and matches (every step, or only phone steps).
  void cancel_running_step(bool only_from_phone = false);
};

// Waits for the duration or until the token is stopped; the caller cannot tell which.
void sleep_unless_cancelled(RelayShared& shared, std::chrono::milliseconds duration, std::stop_token token);

// Tests reach the state behind a handle through this (declared a friend of RelayHandle).
struct RelayTestAccess {
  static RelayShared& relay(RelayHandle& handle);
};

}  // namespace orv::computer

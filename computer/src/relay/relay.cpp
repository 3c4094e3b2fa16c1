// Starting the relay, and the handle the application keeps.
#include "orv/computer/relay.h"

#include "command/device_token.h"
#include "command/relay_state.h"
#include "orv/log.h"
#include "relay/session.h"

namespace orv::computer {

std::unique_ptr<RelayHandle> start_relay(RelayConfig config, std::shared_ptr<ComputerHost> host, EnginePtr engine,
                                         RelayOptions options) {
  Permissions perms = host->permissions();
  auto shared = std::make_shared<RelayShared>(std::move(config), host, std::move(engine), std::move(options), perms);
  host->status_changed(shared->status_copy());
  // The session loop runs on one of the relay's own threads: should a step's executor be
  // abandoned there, another of them carries the loop on.
  (void)shared->relay_threads.submit([shared](std::stop_token) { run_relay(shared); });
  return std::make_unique<RelayHandle>(shared);
}

RelayHandle::RelayHandle(std::shared_ptr<RelayShared> shared) : shared_(std::move(shared)) {}

RelayHandle::~RelayHandle() { shutdown_relay(); }

ComputerStatus RelayHandle::status_snapshot() const { return shared_->status_copy(); }

void RelayHandle::restart_relay_session() {
  shared_->poll_abort.replace_and_cancel();
  shared_->wake.replace_and_cancel();
}

void RelayHandle::wake_relay() { shared_->wake.replace_and_cancel(); }

void RelayHandle::cancel_running_step() { shared_->cancel_running_step(); }

void RelayHandle::set_relay_enabled(bool enabled, std::uint64_t epoch) {
  if (!enabled && !shared_->desktop_only) {
    shared_->phone_consent_epoch.exchange(epoch);
    restart_relay_session();
  }
  shared_->status.publish([&](ComputerStatus& s) { s.enabled = enabled; });
  if (enabled) {
    shared_->status.publish_if([](ComputerStatus& s) {
      if (s.engine.status != EngineState::Error) return false;
      s.engine.status = EngineState::Off;
      s.engine.error.reset();
      return true;
    });
  } else {
    cancel_running_step();
    shared_->engine->stop();
    shared_->status.publish([](ComputerStatus& s) {
      s.engine.status = EngineState::Off;
      s.engine.error.reset();
    });
  }
  restart_relay_session();
}

void RelayHandle::set_relay_allow_phone_calls(bool allow, std::uint64_t epoch) {
  if (shared_->desktop_only) return;
  shared_->phone_consent_epoch.exchange(epoch);
  shared_->status.publish([&](ComputerStatus& s) { s.allow_phone_calls = allow; });
  if (!allow) shared_->cancel_running_step(true);
  restart_relay_session();
}

void RelayHandle::stop_engine() { shared_->engine->stop(); }

std::expected<VoiceAttestation, VoiceAttestError> RelayHandle::fetch_voice_attestation() {
  return computer::fetch_voice_attestation(*shared_);
}

void RelayHandle::shutdown_relay() {
  {
    std::lock_guard lock(task_mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + kRelayShutdownLimit;
  shared_->shutdown.request_stop();
  cancel_running_step();
  restart_relay_session();
  shared_->engine->stop();

  // Every wait of the relay watches the shutdown token, so its session loop ends well within
  // the limit; should it not, its thread is left to end on its own (it holds its own reference
  // to the state) so that the application can still quit in time. Called from the loop's own
  // thread (a host callback), there is nothing to wait for.
  auto until = [](std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
  };
  if (shared_->relay_thread.load() != std::this_thread::get_id()) {
    bool ended = shared_->relay_thread_ended.wait_for(until(deadline - kRelayShutdownLimit / 2)).has_value();
    if (!ended) {
      shared_->abandon.request_stop();
      (void)shared_->relay_thread_ended.wait_for(until(deadline));
    }
  }
  shared_->abandon.request_stop();
  shared_->step_timer.stop();
  std::size_t left = shared_->relay_threads.stop_and_join(deadline);
  left += shared_->workers.stop_and_join(deadline);
  // The engines' own work last: a step stopped above may just have handed them a clipboard
  // restore.
  if (shared_->browser_engine) left += shared_->browser_engine->end_jobs(deadline);
  left += shared_->engine->end_jobs(deadline);
  shared_->host.close(deadline);
  if (left > 0) log_warn(kRelayTarget, "computer-relay-threads-left count={}", left);
}

}  // namespace orv::computer

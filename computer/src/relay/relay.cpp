// Starting the relay's thread, and the handle the application keeps.
#include "orv/computer/relay.h"

#include "orv/log.h"
#include "relay/device_token.h"
#include "relay/relay_state.h"
#include "relay/session.h"

namespace orv::computer {

std::unique_ptr<RelayHandle> start_relay(RelayConfig config, std::shared_ptr<ComputerHost> host, EnginePtr engine,
                                         RelayOptions options) {
  Permissions perms = host->permissions();
  auto shared = std::make_shared<RelayShared>(std::move(config), host, std::move(engine), std::move(options), perms);
  host->status_changed(shared->status_copy());
  std::jthread task([shared] {
    run_relay(shared);
    shared->relay_thread_ended.set(true);
  });
  return std::make_unique<RelayHandle>(shared, std::move(task));
}

RelayHandle::RelayHandle(std::shared_ptr<RelayShared> shared, std::jthread task)
    : shared_(std::move(shared)), task_(std::move(task)) {}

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
  std::optional<std::jthread> task;
  {
    std::lock_guard lock(task_mu_);
    task.swap(task_);
  }
  if (!task) return;
  const auto deadline = std::chrono::steady_clock::now() + kRelayShutdownLimit;
  shared_->shutdown.request_stop();
  cancel_running_step();
  restart_relay_session();
  shared_->engine->stop();

  // Every wait of the relay watches the shutdown token, so its thread ends well within the
  // limit; should it not, it is left to end on its own (it holds its own reference to the
  // state) so that the application can still quit in time.
  auto until = [](std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
  };
  std::size_t left = 0;
  if (task->get_id() == std::this_thread::get_id()) {
    task->detach();
  } else {
    bool ended = shared_->relay_thread_ended.wait_for(until(deadline - kRelayShutdownLimit / 2)).has_value();
    if (!ended) {
      shared_->abandon.request_stop();
      ended = shared_->relay_thread_ended.wait_for(until(deadline)).has_value();
    }
    if (ended) {
      task->join();
    } else {
      task->detach();
      ++left;
    }
  }
  shared_->abandon.request_stop();
  left += shared_->executors.stop_and_join(deadline);
  left += shared_->workers.stop_and_join(deadline);
  // The engines' own work last: a step stopped above may just have handed them a clipboard
  // restore.
  if (shared_->browser_engine) left += shared_->browser_engine->end_jobs(deadline);
  left += shared_->engine->end_jobs(deadline);
  shared_->host.close(deadline);
  if (left > 0) log_warn(kRelayTarget, "computer-relay-threads-left count={}", left);
}

}  // namespace orv::computer

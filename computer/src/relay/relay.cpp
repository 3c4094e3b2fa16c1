// Building the relay's shared state, starting its thread, and the handle the application keeps.
#include <cstdlib>
#include <future>

#include "relay/relay_state.h"
#include "relay/session.h"
#include "relay/device_token.h"

namespace orv::computer {
namespace {

std::filesystem::path resolve_downloads_dir(const std::optional<std::filesystem::path>& given) {
  if (given) return *given;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / "Downloads";
  return std::filesystem::path("Downloads");
}

}  // namespace

std::unique_ptr<RelayHandle> start_relay(RelayConfig config, std::shared_ptr<ComputerHost> host, EnginePtr engine,
                                         RelayOptions options) {
  auto shared = std::make_shared<RelayShared>();
  shared->transport = options.transport ? options.transport : std::make_shared<HttpTransport>(config.base_url);
  shared->clock = options.clock ? options.clock : system_clock();
  Permissions perms = host->permissions();
  shared->downloads_dir = resolve_downloads_dir(options.downloads_dir);
  shared->host = std::move(host);
  shared->engine = std::move(engine);
  shared->browser_engine = std::move(options.browser_engine);
  shared->desktop_only = options.desktop_only;
  shared->phone_consent_epoch.store(options.phone_consent_epoch);
  shared->status.enabled = config.enabled;
  shared->status.link = LinkState::Starting;
  shared->status.permissions = perms;
  shared->status.platform = config.platform;
  shared->status.allow_phone_calls = options.allow_phone_calls && !options.desktop_only;
  shared->config = std::move(config);

  shared->host->status_changed(shared->status_copy());
  std::jthread task([shared] { run_relay(shared); });
  return std::make_unique<RelayHandle>(shared, std::move(task));
}

RelayHandle::RelayHandle(std::shared_ptr<RelayShared> shared, std::jthread task)
    : shared_(std::move(shared)), task_(std::move(task)) {}

RelayHandle::~RelayHandle() { shutdown_relay(); }

ComputerStatus RelayHandle::status_snapshot() const { return shared_->status_copy(); }

void RelayHandle::restart_relay_session() {
  RelayShared::replace_cancel_token(shared_->poll_abort_mu, shared_->poll_abort).request_stop();
  RelayShared::replace_cancel_token(shared_->wake_mu, shared_->wake).request_stop();
}

void RelayHandle::wake_relay() { RelayShared::replace_cancel_token(shared_->wake_mu, shared_->wake).request_stop(); }

void RelayHandle::cancel_running_step() {
  std::lock_guard lock(shared_->step_mu);
  if (shared_->running_step) shared_->running_step->stop.request_stop();
}

void RelayHandle::set_relay_enabled(bool enabled, std::uint64_t epoch) {
  if (!enabled && !shared_->desktop_only) {
    shared_->phone_consent_epoch.exchange(epoch);
    restart_relay_session();
  }
  shared_->publish([&](ComputerStatus& s) { s.enabled = enabled; });
  if (enabled) {
    shared_->publish_if([](ComputerStatus& s) {
      if (s.engine.status != EngineState::Error) return false;
      s.engine.status = EngineState::Off;
      s.engine.error.reset();
      return true;
    });
  } else {
    cancel_running_step();
    shared_->engine->stop();
    shared_->publish([](ComputerStatus& s) {
      s.engine.status = EngineState::Off;
      s.engine.error.reset();
    });
  }
  restart_relay_session();
}

void RelayHandle::set_relay_allow_phone_calls(bool allow, std::uint64_t epoch) {
  if (shared_->desktop_only) return;
  shared_->phone_consent_epoch.exchange(epoch);
  shared_->publish([&](ComputerStatus& s) { s.allow_phone_calls = allow; });
  if (!allow) {
    std::lock_guard lock(shared_->step_mu);
    if (shared_->running_step && shared_->running_step->from_phone) shared_->running_step->stop.request_stop();
  }
  restart_relay_session();
}

std::expected<VoiceAttestation, VoiceAttestError> RelayHandle::fetch_voice_attestation() {
  return computer::fetch_voice_attestation(*shared_);
}

void RelayHandle::shutdown_relay() {
  shared_->shutdown.request_stop();
  cancel_running_step();
  restart_relay_session();
  shared_->engine->stop();
  std::optional<std::jthread> task;
  {
    std::lock_guard lock(task_mu_);
    task.swap(task_);
  }
  if (!task || !task->joinable()) return;
  // Wait at most 3 s; a thread that has not ended by then is left to finish on its own. It
  // holds its own reference to the shared state, so nothing it touches goes away under it.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread waiter([t = std::move(*task), done]() mutable {
    t.join();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(3)) == std::future_status::ready) {
    waiter.join();
  } else {
    waiter.detach();
  }
}

}  // namespace orv::computer

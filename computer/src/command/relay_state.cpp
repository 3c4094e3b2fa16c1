#include "command/relay_state.h"

#include <cstdlib>

namespace orv::computer {
namespace {

std::filesystem::path resolve_downloads_dir(const std::optional<std::filesystem::path>& given) {
  if (given) return *given;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / "Downloads";
  return std::filesystem::path("Downloads");
}

ComputerStatus first_status(const RelayConfig& config, const RelayOptions& options, Permissions permissions) {
  ComputerStatus s;
  s.enabled = config.enabled;
  s.link = LinkState::Starting;
  s.permissions = permissions;
  s.platform = config.platform;
  s.allow_phone_calls = options.allow_phone_calls && !options.desktop_only;
  return s;
}

}  // namespace

RelayShared::RelayShared(RelayConfig config_in, std::shared_ptr<ComputerHost> host_in, EnginePtr engine_in,
                         RelayOptions options, Permissions permissions)
    : config(std::move(config_in)),
      downloads_dir(resolve_downloads_dir(options.downloads_dir)),
      engine(std::move(engine_in)),
      browser_engine(std::move(options.browser_engine)),
      transport(options.transport ? options.transport : std::make_shared<HttpTransport>(config.base_url)),
      clock(options.clock ? options.clock : system_clock()),
      desktop_only(options.desktop_only),
      step_grace(options.step_grace),
      download_limit(options.download_limit),
      host(std::move(host_in)),
      status(host, first_status(config, options, permissions)),
      phone_consent_epoch(options.phone_consent_epoch) {}

void RelayShared::cancel_running_step(bool only_from_phone) {
  std::lock_guard lock(step_mu);
  if (running_step && (!only_from_phone || running_step->from_phone)) running_step->stop.request_stop();
}

void sleep_unless_cancelled(RelayShared& shared, std::chrono::milliseconds duration, std::stop_token token) {
  if (duration <= std::chrono::milliseconds::zero()) return;
  (void)shared.clock->sleep_for(duration, token);
}

RelayShared& RelayTestAccess::relay(RelayHandle& handle) { return *handle.shared_; }

}  // namespace orv::computer

#include "shell/context_state.h"
#include "startup/setup.h"

#include "bridge/app_host.h"
#include "orv/computer/browser_engine.h"
#include "orv/computer/engine.h"
#include "orv/computer/relay.h"
#include "shell/app_url.h"
#include "shell/app_windows.h"
#include "shell/deep_links.h"
#include "shell/device_name.h"
#include "shell/shell.h"
#include "startup/app_menu.h"
#include "startup/shortcuts.h"
#include "startup/tray.h"
#include "updater/updater.h"

namespace orv::app {

namespace {

platform::Result<void> add_runtime_capabilities(platform::App& app, const Url& app_url) {
  auto pattern = app_origin_pattern(app_url.href());
  if (!pattern) return platform::fail(pattern.error());
  auto& authority = app.state<ContextState>()->context.authority;
  for (const auto& capability : runtime_capabilities(*pattern))
    if (auto added = authority.add_capability(capability); !added) return platform::fail(added.error());
  return {};
}

std::optional<std::filesystem::path> folder(const platform::Result<std::filesystem::path>& path,
                                            std::string_view below = {}) {
  if (!path) return std::nullopt;
  return below.empty() ? *path : *path / below;
}

}  // namespace

platform::Result<void> setup(platform::App& app) {
  // 0. What an update killed mid-install left (this is the only instance now, so no install of
  // another is under way).
  recover_interrupted_update(app);

  // 1. App URL.
  Url app_url = resolve_app_url();

  // 2. Settings.
  auto config_dir = app.paths().config_dir();
  if (!config_dir) return platform::fail(config_dir.error());
  auto settings = SettingsStore::load(*config_dir);

  // 3. Shell.
  auto shell = std::make_shared<Shell>(app_url, settings);
  app.manage(shell);

  // 4. Capabilities.
  if (auto added = add_runtime_capabilities(app, app_url); !added) return added;

  // 5. Application menu, and the handler of both menus.
  if (auto installed = install_app_menu(app); !installed) return installed;

  // 6. Tray icon (computer control shows as off until the relay reports).
  if (auto created = create_tray(app, shell); !created) return created;

  // 7. Folders and engines.
  Settings snapshot = settings_snapshot(*settings);
  computer::EngineContext engine_context;
  engine_context.resource_dir = folder(app.paths().resource_dir(), "resources");
  engine_context.host_bundle_id = app.identity().identifier;
  engine_context.data_dir = folder(app.paths().data_dir());
  computer::EngineConfig engine_config = computer::engine_config_from_env();
  computer::EnginePtr engine = computer::build_engine(engine_config, engine_context);
  computer::BrowserEnginePtr browser_engine = computer::discover_browser_setup(engine_config, engine_context);

  // 8. Device name.
  std::string label = device_name();

  // 9. Relay.
  computer::RelayConfig config;
  config.base_url = app_url.href();
  config.device_id = snapshot.device_id;
  config.label = label;
  config.app_version = app.identity().version;
  config.enabled = snapshot.computer_enabled;
  config.platform = computer::Platform::Darwin;
  computer::RelayOptions options;
  options.allow_phone_calls = snapshot.allow_phone_calls;
  options.phone_consent_epoch = snapshot.phone_consent_epoch;
  options.browser_engine = std::move(browser_engine);
  auto host = std::make_shared<AppHost>(app);
  shell->set_relay(computer::start_relay(std::move(config), host, std::move(engine), std::move(options)));

  // 10. Deep links: listened for from now on; a launch link's page is where the main window starts.
  std::string start_url = start_deep_links(app);

  // 11. Main window.
  if (auto created = create_main_window(app, start_url); !created) return created;

  // 12. Global shortcuts (a combination another application holds is only logged).
  register_quick_ask_shortcut(app);
  register_talk_shortcut(app);

  // 13. Update checks.
  start_update_checks(app);

  // 14. Tray, with what the relay reported while the hook ran.
  shell->refresh_tray();

  return {};
}

}  // namespace orv::app

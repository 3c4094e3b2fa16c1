#include "bridge/app_host.h"

#include "shell/app_windows.h"
#include "shell/shell.h"

namespace orv::app {

std::optional<std::string> AppHost::session_cookies(std::stop_token) {
  auto& windows = app_.windows();
  if (!windows.exists(std::string(kMainWindow))) return std::nullopt;
  std::string app_url = app_.state<Shell>()->app_url.href();
  auto cookies = windows.cookies_for_url(std::string(kMainWindow), app_url);
  if (!cookies || cookies->empty()) return std::nullopt;
  std::string header;
  for (const auto& c : *cookies) {
    if (!header.empty()) header += "; ";
    header += c.name + "=" + c.value;
  }
  return header;
}

std::optional<std::string> AppHost::request_session_token(std::stop_token) { return std::nullopt; }

computer::Permissions AppHost::permissions() {
  auto& privacy = app_.privacy();
  bool accessibility = privacy.accessibility_granted();
  bool screen_recording = privacy.screen_recording_granted();
  return {accessibility, screen_recording};
}

std::optional<computer::ClipboardAnswer> AppHost::ask_clipboard_read(std::stop_token) {
  return computer::ClipboardAnswer::Deny;
}

std::expected<void, std::string> AppHost::open_url(const std::string& url) {
  return app_.opener().open_url(url);
}

void AppHost::status_changed(computer::ComputerStatus status) {
  app_.state<Shell>()->swap_last_status(std::move(status));
}

std::optional<std::string> AppHost::cloud_credential(std::stop_token) { return std::nullopt; }

}  // namespace orv::app

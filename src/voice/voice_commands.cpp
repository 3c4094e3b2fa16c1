#include "voice/voice_commands.h"

#include "shell/app_url.h"
#include "voice/card.h"
#include "voice/overlay_commands.h"
#include "voice/wake_word.h"

namespace orv::app::voice {

namespace {

using platform::IpcRequest;
using platform::Result;
using Run = std::function<Result<std::string>(platform::App&, Shell&, const IpcRequest&)>;

Result<void> app_origin(const platform::IpcCaller& caller, const Url& app_url) {
  auto url = caller.url ? Url::parse(*caller.url) : std::nullopt;
  if (!url || !same_origin(*url, app_url)) return platform::fail(std::string(kNotAllowedText));
  return {};
}

Result<void> overlay(const platform::IpcCaller& caller, const Url& app_url) {
  return check_voice_overlay_caller(caller, app_url);
}

}  // namespace

std::vector<VoiceCommandEntry> voice_command_entries() {
  std::vector<VoiceCommandEntry> out;
  out.push_back({"voice_state", false, [](platform::App&, Shell& shell, const IpcRequest& r) -> Result<std::string> {
                   if (auto ok = app_origin(r.caller, shell.app_url); !ok) return std::unexpected(ok.error());
                   return voice_state(shell);
                 }});
  out.push_back({"voice_request", false, [](platform::App& app, Shell& shell, const IpcRequest& r) -> Result<std::string> {
                   auto request = read_voice_request(r);
                   if (!request) return std::unexpected(request.error());
                   if (auto ok = app_origin(r.caller, shell.app_url); !ok) return std::unexpected(ok.error());
                   return voice_request(app, shell, *request);
                 }});
  out.push_back({"voice_overlay_ready", false, [](platform::App& app, Shell& shell, const IpcRequest& r) -> Result<std::string> {
                   if (auto ok = overlay(r.caller, shell.app_url); !ok) return std::unexpected(ok.error());
                   return voice_overlay_ready(app);
                 }});
  out.push_back({"voice_overlay_publish", false, [](platform::App& app, Shell& shell, const IpcRequest& r) -> Result<std::string> {
                   auto value = read_published_snapshot(r);
                   if (!value) return std::unexpected(value.error());
                   if (auto ok = overlay(r.caller, shell.app_url); !ok) return std::unexpected(ok.error());
                   return voice_overlay_publish(app, *value);
                 }});
  out.push_back({"voice_overlay_attest", true, [](platform::App&, Shell& shell, const IpcRequest& r) -> Result<std::string> {
                   if (auto ok = overlay(r.caller, shell.app_url); !ok) return std::unexpected(ok.error());
                   return voice_overlay_attest(shell, r.caller);
                 }});
  out.push_back({"voice_overlay_layout", false, [](platform::App& app, Shell& shell, const IpcRequest& r) -> Result<std::string> {
                   auto layout = read_card_layout(r);
                   if (!layout) return std::unexpected(layout.error());
                   if (auto ok = overlay(r.caller, shell.app_url); !ok) return std::unexpected(ok.error());
                   return voice_overlay_layout(app, shell, *layout);
                 }});
  out.push_back({"voice_overlay_navigate", false, [](platform::App& app, Shell& shell, const IpcRequest& r) -> Result<std::string> {
                   auto path = read_navigate_path(r);
                   if (!path) return std::unexpected(path.error());
                   if (auto ok = overlay(r.caller, shell.app_url); !ok) return std::unexpected(ok.error());
                   return voice_overlay_navigate(app, shell, *path);
                 }});
  out.push_back({"wake_word_status", false, [](platform::App&, Shell& shell, const IpcRequest& r) -> Result<std::string> {
                   if (auto ok = app_origin(r.caller, shell.app_url); !ok) return std::unexpected(ok.error());
                   return wake_word_status(shell);
                 }});
  out.push_back({"wake_word_set_enabled", false, [](platform::App& app, Shell& shell, const IpcRequest& r) -> Result<std::string> {
                   auto enabled = read_wake_word_enabled(r);
                   if (!enabled) return std::unexpected(enabled.error());
                   if (auto ok = app_origin(r.caller, shell.app_url); !ok) return std::unexpected(ok.error());
                   return wake_word_set_enabled(app, *enabled);
                 }});
  return out;
}

}  // namespace orv::app::voice

// The web app's requests for the two privacy permissions and its switch for calls from the
// phone.
//
// A permission that is missing is asked of the system (which may show its own prompt) and its
// settings pane opened; Screen Recording also offers a restart, since the system applies it only
// to a new process. Either way the relay is woken, so its next cycle re-reads both permissions
// and publishes a change; the answer is the status the relay last stored.
//
// Allowing calls from the phone asks the person first; withdrawing asks nothing, advances the
// phone-consent epoch, stops a step a phone call is running and dismisses a consent question
// still open (whose late "Allow" then changes nothing).
#include "bridge/commands.h"
#include "bridge/computer_switch.h"
#include "bridge/status_json.h"
#include "shell/app_windows.h"
#include "shell/quit.h"

namespace orv::app {

namespace {

Json status_of(const computer::RelayHandle* relay) {
  return relay ? computer_status_to_value(relay->status_snapshot()) : Json(nullptr);
}

void ask_restart(platform::App& app) {
  platform::MessageDialog question;
  question.title = std::string(kRestartTitle);
  question.message = std::string(kRestartMessage);
  question.kind = platform::DialogKind::Info;
  question.buttons = {std::string(kRestartNow), std::string(kRestartLater)};
  (void)app.dialogs().show(std::move(question), [&app](platform::DialogAnswer answer) {
    if (answer.index == 0u) spawn_restart(app);
  });
}

platform::Result<CommandBody> read_request_permission(const platform::IpcArgs& args) {
  auto kind = args.string("kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind != "accessibility" && *kind != "screenRecording")
    return std::unexpected(args.invalid("kind", R"("accessibility" or "screenRecording")"));
  bool screen = *kind == "screenRecording";
  return [screen](CommandContext& call) -> platform::Result<Json> {
    auto& privacy = call.app.privacy();
    bool granted = screen ? privacy.screen_recording_granted() : privacy.accessibility_granted();
    if (!granted) {
      (void)(screen ? privacy.request_screen_recording() : privacy.request_accessibility());
      auto pane = screen ? platform::PrivacyPane::ScreenRecording : platform::PrivacyPane::Accessibility;
      (void)call.app.opener().open_url(privacy.settings_pane_url(pane));
      // Not waited for: the answer goes out now.
      if (screen) ask_restart(call.app);
    }
    computer::RelayHandle* relay = call.shell->relay();
    if (relay) relay->wake_relay();
    return status_of(relay);
  };
}

platform::Result<CommandBody> read_set_allow_phone_calls(const platform::IpcArgs& args) {
  auto allow = args.boolean("allow");
  if (!allow) return std::unexpected(allow.error());
  return [allow = *allow](CommandContext& call) -> platform::Result<Json> {
    Shell& shell = *call.shell;
    computer::RelayHandle* relay = shell.relay();
    if (relay == nullptr) return Json(nullptr);

    std::uint64_t asked_at = shell.phone_consent.turn_offs();
    if (!allow) {
      for (auto dialog : shell.phone_consent.begin_turn_off()) call.app.dialogs().dismiss(dialog);
    } else if (!relay->status_snapshot().allow_phone_calls) {
      platform::MessageDialog consent;
      consent.title = std::string(kPhoneConsentTitle);
      consent.message = std::string(kPhoneConsentMessage);
      consent.kind = platform::DialogKind::Info;
      consent.buttons = {std::string(kPhoneConsentAllow), std::string(kPhoneConsentCancel)};
      if (!ask_to_switch_on(call.app, shell.phone_consent, std::move(consent), asked_at, call.stop))
        return status_of(relay);
    }

    {
      auto applying = shell.phone_consent.apply_lock();
      // An "Allow" that a withdrawal has overtaken changes nothing.
      if (allow && shell.phone_consent.turn_offs() != asked_at) return status_of(relay);
      Settings saved = shell.settings->change([allow](Settings& s) {
        if (!allow && s.allow_phone_calls) advance_phone_consent_epoch(s);
        s.allow_phone_calls = allow;
      });
      save_settings(*shell.settings);
      // The epoch, the status (published through the host), a phone step stopped on withdrawal,
      // and a new session.
      relay->set_relay_allow_phone_calls(allow, saved.phone_consent_epoch);
    }
    shell.refresh_tray();
    return status_of(relay);
  };
}

}  // namespace

std::vector<Command> permission_commands() {
  return {
      {"computer_request_permission", Runs::AsTask, app_origin(), read_request_permission},
      {"computer_set_allow_phone_calls", Runs::AsTask, app_origin(), read_set_allow_phone_calls},
  };
}

}  // namespace orv::app

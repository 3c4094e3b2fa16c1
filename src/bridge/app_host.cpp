/*
 * Answers the computer layer's calls to the app: cookies, a session token, permissions, a
 * clipboard question, opening URLs and status changes. Concurrent session_cookies calls share one
 * background read of the main web view's cookies through a shared CookieRead, whose finish wakes
 * every waiting caller. request_session_token sends an event to the main window and waits on a
 * pending-session entry until it is answered, the limit passes or the step is stopped.
 * ask_clipboard_read shows a dialog unless the always-allow setting is on. status_changed compares
 * each status with the one before it to decide on tray refreshes, notifications and overlay
 * follow-ups.
 */
#include "bridge/app_host.h"

#include <list>

#include "bridge/status_json.h"
#include "orv/log.h"
#include "orv/oneshot.h"
#include "shell/app_events.h"
#include "shell/app_windows.h"
#include "shell/background_tasks.h"
#include "shell/log_targets.h"
#include "shell/notify.h"
#include "shell/shell.h"
#include "shell/tray_followup.h"

namespace orv::app {

namespace {

// The main web view's cookies for the app URL as one Cookie header value. Waits for the main
// thread: never called there.
std::optional<std::string> read_main_webview_cookies(platform::App& app, const std::string& app_url) {
  auto& windows = app.windows();
  const std::string main_window(kMainWindow);
  if (!windows.exists(main_window)) return std::nullopt;
  auto cookies = windows.cookies_for_url(main_window, app_url);
  if (!cookies || cookies->empty()) return std::nullopt;
  std::string header;
  // Cookies a=1 and b=2 become "a=1; b=2".
  for (const auto& c : *cookies) {
    if (!header.empty()) header += "; ";
    header += c.name + "=" + c.value;
  }
  return header;
}

computer::ClipboardAnswer clipboard_answer(const platform::DialogAnswer& answer) {
  // The facility names the button by position, by label, or both; the position decides when given.
  auto pressed = [&](std::size_t index, std::string_view label) {
    // When an index is given, the label is ignored: index 1 with any label gives AlwaysAllow. No
    // index and an unknown label give Deny.
    return answer.index ? *answer.index == index : answer.label == label;
  };
  if (pressed(0, kClipboardAllowOnce)) return computer::ClipboardAnswer::AllowOnce;
  if (pressed(1, kClipboardAlwaysAllow)) return computer::ClipboardAnswer::AlwaysAllow;
  return computer::ClipboardAnswer::Deny;
}

}  // namespace

// One read of the main web view's cookies, and the calls waiting for it.
struct AppHost::CookieRead {
  std::mutex mu;
  bool done = false;
  std::optional<std::string> cookies;
  // Stop sources of the callers still waiting; finish requests a stop on each one to wake them.
  // Guarded by mu, like done and cookies.
  std::list<std::stop_source*> waiting;

  void finish(std::optional<std::string> read) {
    std::lock_guard lock(mu);
    done = true;
    cookies = std::move(read);
    for (auto* waiter : waiting) waiter->request_stop();
  }
  bool finished() {
    std::lock_guard lock(mu);
    return done;
  }
};

AppHost::AppHost(platform::App& app) : app_(app) {}
AppHost::~AppHost() = default;

std::optional<std::string> AppHost::session_cookies(std::stop_token stop) {
  std::shared_ptr<CookieRead> read;
  bool start = false;
  {
    std::lock_guard lock(cookie_mu_);
    // A finished read is never reused, so a call after it reads again; calls made while a read is
    // running join that read.
    if (!cookie_read_ || cookie_read_->finished()) {
      cookie_read_ = std::make_shared<CookieRead>();
      start = true;
    }
    read = cookie_read_;
  }
  if (start) {
    std::string app_url = app_.state<Shell>()->app_url.href();
    auto spawned = background_tasks(app_)->spawn(
        [&app = app_, read, app_url](std::stop_token) { read->finish(read_main_webview_cookies(app, app_url)); });
    // When no task can be started, the read finishes empty at once so waiters don't sit out the
    // limit.
    if (!spawned) read->finish(std::nullopt);
  }

  std::stop_source wake;
  std::list<std::stop_source*>::iterator mine;
  {
    std::lock_guard lock(read->mu);
    if (read->done) return read->cookies;
    // The waiter is registered under the lock after checking done, so finish can't come between
    // the check and the registration.
    mine = read->waiting.insert(read->waiting.end(), &wake);
  }
  {
    // A stop from the caller also wakes the sleep; the callback is gone before the entry is
    // erased.
    std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
    (void)app_.clock()->sleep_for(kCookieReadLimit, wake.get_token());
  }
  std::lock_guard lock(read->mu);
  // Removed before wake goes out of scope, so finish never touches a stop source that no longer
  // exists.
  read->waiting.erase(mine);
  if (read->done) return read->cookies;
  // The warning is logged only when the limit ran out, not when the caller stopped.
  if (!stop.stop_requested())
    log_warn(kLogApp, "session cookies: the main window gave no answer within {} s", kCookieReadLimit.count() / 1000);
  return std::nullopt;
}

std::optional<std::string> AppHost::request_session_token(std::stop_token stop) {
  const std::string main_window(kMainWindow);
  if (!app_.windows().exists(main_window)) return std::nullopt;
  auto shell = app_.state<Shell>();
  auto [id, answer] = shell->pending_sessions.open();
  // Sent to the main window whatever it shows; a failed emission still waits out the limit.
  (void)app_.ipc().emit_to(main_window, std::string(kSessionRequestEvent), std::to_string(id));
  // The entry is removed whether an answer came, the limit passed or the step was stopped.
  auto token = answer.wait_for(*app_.clock(), kSessionRequestLimit, stop);
  shell->pending_sessions.remove(id);
  return token;
}

computer::Permissions AppHost::permissions() {
  auto& privacy = app_.privacy();
  bool accessibility = privacy.accessibility_granted();
  bool screen_recording = privacy.screen_recording_granted();
  return {accessibility, screen_recording};
}

std::optional<computer::ClipboardAnswer> AppHost::ask_clipboard_read(std::stop_token stop) {
  auto shell = app_.state<Shell>();
  // Once always-allow is saved, no dialog is shown.
  if (settings_snapshot(*shell->settings).clipboard_always) return computer::ClipboardAnswer::AlwaysAllow;

  platform::MessageDialog dialog;
  dialog.title = std::string(kClipboardTitle);
  dialog.message = std::string(kClipboardMessage);
  dialog.kind = platform::DialogKind::Info;
  dialog.buttons = {std::string(kClipboardAllowOnce), std::string(kClipboardAlwaysAllow),
                    std::string(kClipboardDontAllow)};
  const std::string main_window(kMainWindow);
  // The dialog is attached to the main window only while that window shows.
  if (app_.windows().exists(main_window) && window_is_visible(app_, main_window).value_or(false))
    dialog.parent = main_window;

  auto [sender, receiver] = make_oneshot<platform::DialogAnswer>();
  // Held in a shared_ptr so the handler can hold the sender while staying copyable.
  auto answer_to = std::make_shared<OneshotSender<platform::DialogAnswer>>(std::move(sender));
  (void)app_.dialogs().show(std::move(dialog),
                            [answer_to](platform::DialogAnswer answer) { answer_to->send(std::move(answer)); });
  answer_to.reset();  // the dialog's handler holds the only sender now
  // A stopped step ends the question at once; the dialog stays, and its later answer goes nowhere.
  auto answer = receiver.wait(stop);
  // No answer (the step stopped or the sender was dropped) counts as Deny.
  if (!answer) return computer::ClipboardAnswer::Deny;
  auto choice = clipboard_answer(*answer);
  // Only AlwaysAllow is saved; an allow-once answer is asked again next time.
  if (choice == computer::ClipboardAnswer::AlwaysAllow) {
    shell->settings->change([](Settings& s) { s.clipboard_always = true; });
    save_settings(*shell->settings);
  }
  return choice;
}

std::expected<void, std::string> AppHost::open_url(const std::string& url) { return app_.opener().open_url(url); }

void AppHost::status_changed(computer::ComputerStatus status) {
  auto shell = app_.state<Shell>();
  auto previous = shell->swap_last_status(status);
  // A missing previous status counts as disabled, with no phone call and not ready.
  const bool was_enabled = previous && previous->enabled;
  const bool was_phone_call = previous && previous->phone_call;
  const bool was_ready = previous && previous->engine.status == computer::EngineState::Ready;
  std::optional<std::string> previous_action_at;
  if (previous && previous->last_action) previous_action_at = previous->last_action->at;

  // Every status goes to the app's web views, changed or not.
  emit_to_app_webviews(app_, shell->app_url, std::string(kStatusEvent), status_event_json(status));

  // The tray refreshes only when enabled or phone_call changes, and the notification comes only
  // when a phone call starts.
  if (status.enabled != was_enabled || status.phone_call != was_phone_call) {
    shell->refresh_tray();
    if (status.phone_call && !was_phone_call)
      notify(app_, std::string(kPhoneCallTitle), std::string(kPhoneCallBody));
  }
  // Fires when the engine turns Ready while enabled. Enabling later, while it is already Ready,
  // gives no notice.
  if (status.engine.status == computer::EngineState::Ready && status.enabled && !was_ready)
    notify(app_, std::string(kControlReadyTitle), std::string(kControlReadyBody));

  // A new action is told by a changed timestamp, not by its contents.
  if (status.last_action && previous_action_at != status.last_action->at) {
    shell->set_last_action(app_.clock()->steady_now());
    shell->refresh_tray();
    emit_voice_overlay_acting(app_, true);
    spawn_tray_followup(app_, shell);
  }
}

// Never gives a credential.
std::optional<std::string> AppHost::cloud_credential(std::stop_token) { return std::nullopt; }

}  // namespace orv::app

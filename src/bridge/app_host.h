// AppHost: the application's side of the computer library's ComputerHost, the only way the relay
// reaches the application. It holds the application handle; what its operations remember lives in
// Shell (the last status, the last action, the pending session requests, the settings), except
// the one cookie read under way, which is its own.
//
// Thread-safety: operations may run at the same time on the relay's thread and a step's thread.
// permissions and open_url run to completion on the caller's thread without waiting for the main
// thread (the first calls come from the main thread itself, during setup); status_changed never
// waits for the main thread either (what it sends to the pages is posted there).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "orv/computer/host.h"
#include "platform/app.h"

namespace orv::app {

// How long the relay waits for the web app's session token.
inline constexpr std::chrono::milliseconds kSessionRequestLimit{8000};
// How long the relay waits for the main web view's cookies before going on without them.
inline constexpr std::chrono::milliseconds kCookieReadLimit{10000};
inline constexpr std::string_view kSessionRequestEvent = "computer://session-request";

// The notifications of status changes (title, body).
inline constexpr std::string_view kPhoneCallTitle = "Your phone is using this computer";
inline constexpr std::string_view kPhoneCallBody =
    "A call you started on your phone can use this computer until it ends. Stop it any time from the tray icon.";
inline constexpr std::string_view kControlReadyTitle = "Your Orvanta can use this computer";
inline constexpr std::string_view kControlReadyBody =
    "Computer control is on. Stop it any time from the tray icon.";

// The clipboard question.
inline constexpr std::string_view kClipboardTitle = "Let your Orvanta read your clipboard?";
inline constexpr std::string_view kClipboardMessage =
    "The clipboard can hold passwords or codes copied from anywhere. You can withdraw \"Always allow\" by turning "
    "computer control off and on again.";
inline constexpr std::string_view kClipboardAllowOnce = "Allow once";
inline constexpr std::string_view kClipboardAlwaysAllow = "Always allow";
inline constexpr std::string_view kClipboardDontAllow = "Don't allow";

class AppHost final : public computer::ComputerHost {
 public:
  explicit AppHost(platform::App& app);
  ~AppHost() override;

  // The main web view's cookies for the app URL (not the page's current URL) as one Cookie
  // header value ("a=1; b=2"); none without a main window, without cookies, when the read fails
  // or when the web view hasn't answered within kCookieReadLimit. At most one read is under way:
  // a call while one is pending waits for that one (again at most kCookieReadLimit).
  std::optional<std::string> session_cookies(std::stop_token stop) override;
  // Asks the web app in the main window for a session token ("computer://session-request" with a
  // new request id) and waits at most kSessionRequestLimit for its answer through
  // computer_session; none without a main window, or without an answer in time.
  std::optional<std::string> request_session_token(std::stop_token stop) override;
  // Accessibility, then Screen Recording, from the platform's privacy facility; never prompts.
  computer::Permissions permissions() override;
  // AlwaysAllow at once when the person chose "Always allow" before; otherwise asks with the
  // clipboard dialog. No answer, a dialog that can't be shown and a stopped step are Deny.
  std::optional<computer::ClipboardAnswer> ask_clipboard_read(std::stop_token stop) override;
  // Hands the link to the opener; the opener's error text unchanged.
  std::expected<void, std::string> open_url(const std::string& url) override;
  // Keeps the status as Shell's last status, sends it to the pages ("computer://status"),
  // refreshes the tray and notifies the person on the transitions that call for it, and marks a
  // new agent action (tray, voice overlay, and the follow-up that ends it).
  void status_changed(computer::ComputerStatus status) override;
  // The application has no cloud credential.
  std::optional<std::string> cloud_credential(std::stop_token stop) override;

 private:
  struct CookieRead;
  platform::App& app_;
  std::mutex cookie_mu_;
  std::shared_ptr<CookieRead> cookie_read_;  // the read under way, if any
};

}  // namespace orv::app

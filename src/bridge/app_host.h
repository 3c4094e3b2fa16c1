// AppHost: the application's side of the computer library's ComputerHost, the only way the relay
// reaches the application. It holds the application handle and nothing else; what it remembers
// lives in Shell.
//
// Thread-safety: operations may run at the same time on the relay's thread and a step's thread;
// AppHost takes no lock of its own, and permissions and open_url run to completion on the
// caller's thread without waiting for the main thread (the first call comes from the main thread
// itself, during setup).
#pragma once

#include "orv/computer/host.h"
#include "platform/app.h"

namespace orv::app {

class AppHost final : public computer::ComputerHost {
 public:
  explicit AppHost(platform::App& app) : app_(app) {}

  // The main web view's cookies for the app URL (not the page's current URL) as one Cookie
  // header value ("a=1; b=2"); none without a main window, without cookies or when the read
  // fails. Waits for the main thread, so it is never called there (the relay calls it from its
  // own thread).
  std::optional<std::string> session_cookies(std::stop_token stop) override;
  // The web app hands session tokens over through its command, which arrives with the commands;
  // until then none, and the relay goes on to the cookies.
  std::optional<std::string> request_session_token(std::stop_token stop) override;
  // Accessibility, then Screen Recording, from the platform's privacy facility; never prompts.
  computer::Permissions permissions() override;
  // Nobody can be asked before the clipboard question exists: reading is refused.
  std::optional<computer::ClipboardAnswer> ask_clipboard_read(std::stop_token stop) override;
  // Hands the link to the opener; the opener's error text unchanged.
  std::expected<void, std::string> open_url(const std::string& url) override;
  // Keeps the status as Shell's last status.
  void status_changed(computer::ComputerStatus status) override;
  // The application has no cloud credential.
  std::optional<std::string> cloud_credential(std::stop_token stop) override;

 private:
  platform::App& app_;
};

}  // namespace orv::app

// What the relay needs of the application. The application implements it; the relay holds
// it for its whole life and calls it from its own threads, never with a relay lock held
// (except the token-cache lock around the credential operations).
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "orv/computer/status.h"

namespace orv::computer {

enum class ClipboardAnswer { Deny, AllowOnce, AlwaysAllow };

class ComputerHost {
 public:
  virtual ~ComputerHost() = default;
  // The main web view's cookies for the app URL as one "cookie" header value.
  virtual std::optional<std::string> session_cookies(std::stop_token stop) = 0;
  // Asks the web app for a session token; waits at most 8 s.
  virtual std::optional<std::string> request_session_token(std::stop_token stop) = 0;
  // Accessibility, then Screen Recording. Asks the person nothing; never fails.
  virtual Permissions permissions() = 0;
  // Asks the person; keeps waiting until the token is stopped (then nullopt).
  virtual std::optional<ClipboardAnswer> ask_clipboard_read(std::stop_token stop) = 0;
  // Opens a link with the system's default opener; the error's text on failure.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;
  virtual void status_changed(ComputerStatus status) = 0;
  virtual std::optional<std::string> cloud_credential(std::stop_token stop) = 0;
};

}  // namespace orv::computer

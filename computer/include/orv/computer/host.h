// What the relay needs of the application. The application implements it; the relay holds
// it for its whole life.
//
// Threads: start_relay calls permissions and status_changed on the caller's thread. After
// that, session_cookies, request_session_token, cloud_credential and permissions are called
// from the relay thread, and the credential calls also from a step's threads and from the
// thread that calls RelayHandle::fetch_voice_attestation; ask_clipboard_read and open_url
// from a step's executor (the relay thread, or one it has left behind); status_changed from a
// thread that is publishing a change (the relay thread, a step's thread, or the thread of a
// RelayHandle operation), which may deliver other threads' snapshots too. The relay thread is
// one thread at a time, not always the same one: when a stopped step's executor runs on past
// its grace, the relay's work moves to another thread.
// Calls are never made with a relay lock held, so every method may call RelayHandle
// operations. Status snapshots reach status_changed one at a time, in the order they were
// made; a RelayHandle operation returns once its own changes have been delivered (one made
// from inside status_changed is delivered right after the call under way). A method given a
// stop token returns promptly (with nothing) once it is stopped.
// No call begins after RelayHandle::shutdown_relay has returned.
#pragma once

#include <expected>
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
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  virtual void status_changed(ComputerStatus status) = 0;
  virtual std::optional<std::string> cloud_credential(std::stop_token stop) = 0;
};

}  // namespace orv::computer

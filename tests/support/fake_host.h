// A ComputerHost for tests: answers set by the test, every status change recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orv/computer/host.h"

namespace orv::test {

class FakeHost final : public orv::computer::ComputerHost {
 public:
  using ComputerStatus = orv::computer::ComputerStatus;

  std::optional<std::string> session_cookies(std::stop_token) override;
  std::optional<std::string> request_session_token(std::stop_token) override;
  orv::computer::Permissions permissions() override;
  std::optional<orv::computer::ClipboardAnswer> ask_clipboard_read(std::stop_token stop) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  void status_changed(ComputerStatus status) override;
  std::optional<std::string> cloud_credential(std::stop_token) override;

  // Settings (thread-safe).
  void set_cookies(std::optional<std::string> v);
  void set_session_token(std::optional<std::string> v);
  void set_cloud_credential(std::optional<std::string> v);
  void set_permissions(bool accessibility, bool screen_recording);
  void set_clipboard_answer(std::optional<orv::computer::ClipboardAnswer> v);  // nullopt: never answers
  // When the question is never answered: what the host gives back once the token ends it (the
  // application's host answers Deny then).
  void set_clipboard_answer_when_stopped(std::optional<orv::computer::ClipboardAnswer> v);
  void set_open_url_error(std::optional<std::string> v);

  std::vector<ComputerStatus> statuses();
  std::optional<ComputerStatus> last_status();
  // Waits until a published status satisfies pred.
  // Waits until a status published at or after index `from` satisfies pred.
  bool wait_status(const std::function<bool(const ComputerStatus&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10), std::size_t from = 0);
  std::vector<std::string> opened_urls();
  int credential_calls(const std::string& kind);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> cookies_, session_, cloud_, open_url_error_;
  orv::computer::Permissions perms_{true, true};
  std::optional<orv::computer::ClipboardAnswer> clipboard_ = orv::computer::ClipboardAnswer::Deny;
  std::optional<orv::computer::ClipboardAnswer> clipboard_when_stopped_;
  std::vector<ComputerStatus> statuses_;
  std::vector<std::string> opened_;
  int cookie_calls_ = 0, session_calls_ = 0, cloud_calls_ = 0;
};

}  // namespace orv::test

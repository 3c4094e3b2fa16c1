/*
 * Plays the application host for tests. Every answer comes from fields the test sets, and every
 * call from the relay is recorded for the test to read back: credential call counts, opened URLs
 * and published statuses. One mutex guards all of it, so setters and readers on the test's thread
 * can run while the relay calls in from its own. status_changed notifies cv_, which wait_status
 * uses to block until a matching status appears.
 */
#include "fake_host.h"

#include <condition_variable>

namespace orv::test {

using namespace orv::computer;

std::optional<std::string> FakeHost::session_cookies(std::stop_token) {
  std::lock_guard lock(mu_);
  ++cookie_calls_;
  return cookies_;
}
std::optional<std::string> FakeHost::request_session_token(std::stop_token) {
  std::lock_guard lock(mu_);
  ++session_calls_;
  return session_;
}
std::optional<std::string> FakeHost::cloud_credential(std::stop_token) {
  std::lock_guard lock(mu_);
  ++cloud_calls_;
  return cloud_;
}
Permissions FakeHost::permissions() {
  std::lock_guard lock(mu_);
  return perms_;
}
// With an answer set (Deny by default), this returns at once. Otherwise it blocks until the stop
// token is requested, because the predicate never holds, and then gives clipboard_when_stopped_.
std::optional<ClipboardAnswer> FakeHost::ask_clipboard_read(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (clipboard_) return clipboard_;
  std::condition_variable_any cv;
  // The wait releases mu_, so setters still run meanwhile, but setting an answer does not wake it.
  cv.wait(lock, stop, [] { return false; });
  return clipboard_when_stopped_;
}
std::expected<void, std::string> FakeHost::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  // The URL is recorded even when an error is returned.
  opened_.push_back(url);
  if (open_url_error_) return std::unexpected(*open_url_error_);
  return {};
}
void FakeHost::status_changed(ComputerStatus status) {
  {
    std::lock_guard lock(mu_);
    statuses_.push_back(std::move(status));
  }
  // Notifying after the lock is released wakes wait_status callers to scan the new entries.
  cv_.notify_all();
}

void FakeHost::set_cookies(std::optional<std::string> v) {
  std::lock_guard lock(mu_);
  cookies_ = std::move(v);
}
void FakeHost::set_session_token(std::optional<std::string> v) {
  std::lock_guard lock(mu_);
  session_ = std::move(v);
}
void FakeHost::set_cloud_credential(std::optional<std::string> v) {
  std::lock_guard lock(mu_);
  cloud_ = std::move(v);
}
void FakeHost::set_permissions(bool a, bool s) {
  std::lock_guard lock(mu_);
  perms_ = Permissions{a, s};
}
void FakeHost::set_clipboard_answer(std::optional<ClipboardAnswer> v) {
  std::lock_guard lock(mu_);
  clipboard_ = v;
}
void FakeHost::set_clipboard_answer_when_stopped(std::optional<ClipboardAnswer> v) {
  std::lock_guard lock(mu_);
  clipboard_when_stopped_ = v;
}
void FakeHost::set_open_url_error(std::optional<std::string> v) {
  std::lock_guard lock(mu_);
  open_url_error_ = std::move(v);
}
std::vector<ComputerStatus> FakeHost::statuses() {
  std::lock_guard lock(mu_);
  return statuses_;
}
std::optional<ComputerStatus> FakeHost::last_status() {
  std::lock_guard lock(mu_);
  if (statuses_.empty()) return std::nullopt;
  return statuses_.back();
}
bool FakeHost::wait_status(const std::function<bool(const ComputerStatus&)>& pred, std::chrono::milliseconds timeout,
                           std::size_t from) {
  std::unique_lock lock(mu_);
  // seen persists across wakeups, so each status is given to pred once. Passing from =
  // statuses().size(), taken before an action, ignores everything published earlier.
  std::size_t seen = from;
  // Returns false on timeout when no status from index from onward matched.
  return cv_.wait_for(lock, timeout, [&] {
    for (; seen < statuses_.size(); ++seen)
      if (pred(statuses_[seen])) return true;
    return false;
  });
}
std::vector<std::string> FakeHost::opened_urls() {
  std::lock_guard lock(mu_);
  return opened_;
}
int FakeHost::credential_calls(const std::string& kind) {
  std::lock_guard lock(mu_);
  if (kind == "cookies") return cookie_calls_;
  if (kind == "session") return session_calls_;
  // Any kind other than "cookies" or "session" counts cloud credential calls.
  return cloud_calls_;
}

}  // namespace orv::test

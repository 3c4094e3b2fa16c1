/*
 * Runs each host callback through a gate that can be closed. Each call first counts itself in
 * flight under the mutex, then runs the callback with no lock held, and leaves through a
 * destructor that wakes close() when the count reaches zero. close() marks the gate closed and
 * waits until no call is in flight or the deadline passes. Once closed, calls do not reach the
 * host and return a fixed value instead: nothing, false, or a shut-down error for open_url.
 */
#include "command/host_gate.h"

namespace orv::computer {

template <class F, class R>
R HostGate::call(F&& f, R if_closed) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return if_closed;
    ++in_flight_;
  }
  // The count is lowered in a destructor, so this also happens when the callback throws.
  struct Leave {
    HostGate& gate;
    ~Leave() {
      std::lock_guard lock(gate.mu_);
      if (--gate.in_flight_ == 0) gate.cv_.notify_all();
    }
  } leave{*this};
  return f();
}

std::optional<std::string> HostGate::session_cookies(std::stop_token stop) {
  return call([&] { return host_->session_cookies(stop); }, std::optional<std::string>());
}

std::optional<std::string> HostGate::request_session_token(std::stop_token stop) {
  return call([&] { return host_->request_session_token(stop); }, std::optional<std::string>());
}

std::optional<std::string> HostGate::cloud_credential(std::stop_token stop) {
  return call([&] { return host_->cloud_credential(stop); }, std::optional<std::string>());
}

std::optional<Permissions> HostGate::permissions() {
  // The host's permissions are wrapped in optional so that nothing can mean the gate is closed.
  return call([&] { return std::optional<Permissions>(host_->permissions()); }, std::optional<Permissions>());
}

std::optional<ClipboardAnswer> HostGate::ask_clipboard_read(std::stop_token stop) {
  return call([&] { return host_->ask_clipboard_read(stop); }, std::optional<ClipboardAnswer>());
}

std::expected<void, std::string> HostGate::open_url(const std::string& url) {
  return call([&] { return host_->open_url(url); },
              std::expected<void, std::string>(std::unexpect, "Computer control has been shut down."));
}

void HostGate::status_changed(ComputerStatus status) {
  (void)call(
      [&] {
        host_->status_changed(std::move(status));
        return true;
      },
      false);
}

void HostGate::close(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  closed_ = true;
  // Returns at the deadline even if calls are still running; those calls finish and lower the
  // count as usual.
  cv_.wait_until(lock, deadline, [&] { return in_flight_ == 0; });
}

}  // namespace orv::computer

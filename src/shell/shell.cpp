/*
 * Implements Shell's guarded fields: each getter copies its field under that field's own mutex and
 * each setter replaces it the same way, so no lock outlives a call. The relay handle is owned once
 * through set_relay and then published through an atomic pointer, which lets relay() read it with
 * no lock. The tray's refresh callback is copied out under its lock and run only after the lock is
 * released.
 */
#include "shell/shell.h"

namespace orv::app {

Shell::Shell(Url app_url_in, std::shared_ptr<SettingsStore> settings_in)
    : app_url(std::move(app_url_in)), settings(std::move(settings_in)) {}

// The relay handle goes with Shell like any other field; stopping the relay is the quit's work.
Shell::~Shell() = default;

// relay_set_mu_ lets only one of two concurrent callers win; a second handle or a null one returns
// false and leaves the first in place. relay_owner_ keeps the handle alive until Shell is
// destroyed.
bool Shell::set_relay(std::unique_ptr<computer::RelayHandle> relay) {
  std::lock_guard lock(relay_set_mu_);
  if (relay_owner_ || !relay) return false;
  relay_owner_ = std::move(relay);
  // The release store pairs with the acquire load in relay(), so a thread that sees the pointer
  // also sees the fully built handle.
  relay_.store(relay_owner_.get(), std::memory_order_release);
  return true;
}

std::optional<computer::ComputerStatus> Shell::last_status() const {
  std::lock_guard lock(status_mu_);
  return last_status_;
}

// Reading the old value and storing the new one under one lock means no other swap can slip
// between them. The very first call answers nullopt.
std::optional<computer::ComputerStatus> Shell::swap_last_status(computer::ComputerStatus status) {
  std::lock_guard lock(status_mu_);
  auto previous = std::move(last_status_);
  last_status_ = std::move(status);
  return previous;
}

std::optional<std::chrono::steady_clock::time_point> Shell::last_action() const {
  std::lock_guard lock(last_action_mu_);
  return last_action_;
}

void Shell::set_last_action(std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(last_action_mu_);
  last_action_ = at;
}

std::optional<std::string> Shell::wake_error() const {
  std::lock_guard lock(wake_mu_);
  return wake_error_;
}

void Shell::set_wake_error(std::optional<std::string> error) {
  std::lock_guard lock(wake_mu_);
  wake_error_ = std::move(error);
}

std::uint8_t Shell::voice_panel_state() const {
  std::lock_guard lock(voice_panel_mu_);
  return voice_panel_state_;
}

// The panel state starts at 3, so the first swap answers 3.
std::uint8_t Shell::swap_voice_panel_state(std::uint8_t state) {
  std::lock_guard lock(voice_panel_mu_);
  return std::exchange(voice_panel_state_, state);
}

VoiceSize Shell::voice_size() const {
  std::lock_guard lock(voice_size_mu_);
  return voice_size_;
}

void Shell::set_voice_size(VoiceSize size) {
  std::lock_guard lock(voice_size_mu_);
  voice_size_ = size;
}

void Shell::set_tray_refresh(std::function<void()> refresh) {
  std::lock_guard lock(tray_mu_);
  tray_refresh_ = std::move(refresh);
}

// Copying the callback and calling it after the lock is released lets it call back into Shell,
// even set_tray_refresh, without waiting on tray_mu_.
void Shell::refresh_tray() const {
  std::function<void()> refresh;
  {
    std::lock_guard lock(tray_mu_);
    refresh = tray_refresh_;
  }
  if (refresh) refresh();
}

}  // namespace orv::app

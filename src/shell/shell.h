// Shell: the application's one record of shared state. The setup hook builds it once, registers
// it in the application's state store and fills its relay handle a few steps later; from then on
// every command, handler and task fetches it from there.
//
// Each part that changes after start-up has its own lock or is atomic, so unrelated work never
// waits on one big lock; a lock is held only to copy or change its field, never across a wait, a
// dialog, a file write or a call into another part.
//
// Thread-safety: as described per field.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orv/computer/relay.h"
#include "orv/computer/status.h"
#include "orv/url.h"
#include "shell/control_switch.h"
#include "shell/session_requests.h"
#include "shell/settings.h"
#include "shell/voice_state.h"

namespace orv::app {

struct VoiceSize {
  double width = 208;
  double height = 268;
};

class Shell {
 public:
  static constexpr std::string_view kStateName = "Shell";

  Shell(Url app_url, std::shared_ptr<SettingsStore> settings);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Never changes after setup; read without a lock.
  const Url app_url;
  // Its own lock, "settings lock".
  const std::shared_ptr<SettingsStore> settings;

  // The relay handle: set at most once (false when it was set already), never emptied. Empty
  // means computer control is unavailable in this run.
  bool set_relay(std::unique_ptr<computer::RelayHandle> relay);
  [[nodiscard]] computer::RelayHandle* relay() const { return relay_.load(std::memory_order_acquire); }

  // The status the bridge was last given ("status").
  [[nodiscard]] std::optional<computer::ComputerStatus> last_status() const;
  // Stores the new status and answers the previous one.
  std::optional<computer::ComputerStatus> swap_last_status(computer::ComputerStatus status);

  // The moment of the agent's last action on the monotonic clock ("last action").
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> last_action() const;
  void set_last_action(std::chrono::steady_clock::time_point at);

  // The wake word's last error ("wake").
  [[nodiscard]] std::optional<std::string> wake_error() const;
  void set_wake_error(std::optional<std::string> error);

  // The voice panel's waiting source (3: none waits) and the voice card's size ("voice").
  [[nodiscard]] std::uint8_t voice_panel_state() const;
  std::uint8_t swap_voice_panel_state(std::uint8_t state);
  [[nodiscard]] VoiceSize voice_size() const;
  void set_voice_size(VoiceSize size);

  // The tray's refresh, installed by the tray when it is built; until then refreshing the tray
  // does nothing. refresh_tray calls it on the caller's thread, with no lock of Shell held.
  void set_tray_refresh(std::function<void()> refresh);
  void refresh_tray() const;

  // The voice call's state ("voice").
  voice::VoiceCall voice;
  // The relay's requests for a session token that wait for the web app's answer.
  PendingSessionRequests pending_sessions;
  // Turning computer control on and off.
  ControlSwitch control_switch;
  // Allowing calls from the phone: its consent questions still open, and the withdrawals.
  ControlSwitch phone_consent;

  std::atomic<std::uint64_t> overlay_move_generation{0};
  std::atomic<bool> cursor_tracker_running{false};
  // Goes from false to true once (an atomic swap: only the first quit starts the quit task).
  std::atomic<bool> quitting{false};

 private:
  std::unique_ptr<computer::RelayHandle> relay_owner_;
  std::atomic<computer::RelayHandle*> relay_{nullptr};
  std::mutex relay_set_mu_;
  mutable std::mutex status_mu_;  // "status"
  std::optional<computer::ComputerStatus> last_status_;
  mutable std::mutex last_action_mu_;  // "last action"
  std::optional<std::chrono::steady_clock::time_point> last_action_;
  mutable std::mutex wake_mu_;  // "wake"
  std::optional<std::string> wake_error_;
  mutable std::mutex voice_panel_mu_;  // "voice"
  std::uint8_t voice_panel_state_ = 3;
  mutable std::mutex voice_size_mu_;  // "voice"
  VoiceSize voice_size_;
  mutable std::mutex tray_mu_;  // "tray"
  std::function<void()> tray_refresh_;
};

}  // namespace orv::app

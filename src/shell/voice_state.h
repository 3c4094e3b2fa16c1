// The voice call's state machine: the state (VoiceState), the commands that move it
// (VoiceCommand) and the one transition function that applies a command and decides the effects:
// at most one command to the overlay page and exactly one action for the floating panel.
//
// VoiceCall is Shell::voice: the state behind the "voice" lock. Applying a command holds the lock
// only for the transition itself; the effects are carried out by the controller
// (voice/controller.h) after the lock is released.
//
// Thread-safety: apply_voice_command is pure; VoiceCall may be used from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/voice_snapshot.h"

namespace orv::app::voice {

// The phases the overlay page may publish; each maps to the VoicePhase of the same name.
enum class OverlayPhase : std::uint8_t { Idle, Connecting, Live, Error };

// What the overlay page published, reduced to a fixed shape (voice/overlay_commands.h). It carries no
// source: the controller keeps that.
struct OverlaySnapshot {
  OverlayPhase phase = OverlayPhase::Idle;
  bool muted = false;
  bool agent_speaking = false;
  std::optional<std::string> error;
  std::optional<Caption> caption;
  bool operator==(const OverlaySnapshot&) const = default;
};

struct VoiceState {
  VoiceSnapshot snapshot;
  bool overlay_ready = false;  // the page reported ready since the overlay was last closed
  bool start_pending = false;  // a start waits for the page to report ready
  bool ending = false;         // "end" was sent; waiting for the page to publish idle
  std::uint8_t start_sends = 0;  // how often "start" went to the page for this opening (wraps)
  bool operator==(const VoiceState&) const = default;
};

// Every trigger that concerns the call becomes one of these.
struct VoiceCommand {
  struct Start {
    VoiceSource source = VoiceSource::App;
  };
  struct End {};
  struct ToggleMute {};
  struct OverlayReady {};
  struct Publish {
    OverlaySnapshot snapshot;
  };
  struct OverlayClosed {};
  using Value = std::variant<Start, End, ToggleMute, OverlayReady, Publish, OverlayClosed>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  VoiceCommand(T&& command) : value(std::forward<T>(command)) {}  // NOLINT: implicit by design

  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(value);
  }
  Value value;
};

// Sent to the page as the JSON strings "start", "end", "toggle-mute".
enum class PageCommand : std::uint8_t { Start, End, ToggleMute };
[[nodiscard]] std::string_view page_command_text(PageCommand command);

// What the floating panel is asked to do; the numbers are those of the panel's message.
enum class PanelAction : std::uint8_t { Show = 0, Hide = 1, None = 2 };

struct Transition {
  std::optional<PageCommand> page;
  PanelAction panel = PanelAction::None;
  bool operator==(const Transition&) const = default;
};

// Applies the command to the state and answers the effects it decided on.
[[nodiscard]] Transition apply_voice_command(VoiceState& state, const VoiceCommand& command);

// Shell::voice.
class VoiceCall {
 public:
  // The outcome of one command: its effects, the snapshots before and after it, and whether a
  // start became pending with it (which needs a watchdog).
  struct Applied {
    Transition effects;
    VoiceSnapshot before;
    VoiceSnapshot after;
    bool became_pending = false;
  };

  // Applies the command under the "voice" lock.
  Applied apply(const VoiceCommand& command);
  // Copies, each taken under the "voice" lock.
  [[nodiscard]] VoiceSnapshot snapshot() const;
  [[nodiscard]] VoiceState state() const;
  [[nodiscard]] bool overlay_ready() const;
  [[nodiscard]] bool start_pending() const;

 private:
  mutable std::mutex mu_;  // "voice"
  VoiceState state_;
};

}  // namespace orv::app::voice

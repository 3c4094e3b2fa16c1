// The voice call's published state: what the web app, the tray and the voice panel know about
// the call. The voice controller owns the one live copy; everybody else reads copies.
//
// Its JSON text (serialize_voice_snapshot) is the payload of "voice://state" and the answer of
// voice_state and voice_request: one compact object, keys in the order of the fields, absent
// optional fields left out (never null).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::app::voice {

// Where the call stands. "opening" is the controller's own phase (a start was asked for and the
// overlay page hasn't reported anything else yet); the other four come from the page.
enum class VoicePhase : std::uint8_t { Idle, Opening, Connecting, Live, Error };
// What started the call. The numbers are the voice panel's waiting-source byte (3: none waits).
enum class VoiceSource : std::uint8_t { App = 0, Tray = 1, WakeWord = 2 };
enum class Speaker : std::uint8_t { Agent, You };

// How long the page's texts may be, in characters (Unicode scalar values).
inline constexpr std::size_t kCaptionMaxChars = 280;
inline constexpr std::size_t kOverlayErrorMaxChars = 300;

struct Caption {
  Speaker speaker = Speaker::Agent;
  std::string text;  // white space collapsed, at most kCaptionMaxChars characters
  bool operator==(const Caption&) const = default;
};

struct VoiceSnapshot {
  VoicePhase phase = VoicePhase::Idle;
  bool muted = false;
  bool agent_speaking = false;
  std::optional<std::string> error;  // at most kOverlayErrorMaxChars characters
  std::optional<Caption> caption;
  std::optional<VoiceSource> source;
  bool operator==(const VoiceSnapshot&) const = default;
};

[[nodiscard]] std::string_view phase_text(VoicePhase phase);
[[nodiscard]] std::string_view source_text(VoiceSource source);
[[nodiscard]] std::string_view speaker_text(Speaker speaker);

// {"phase":..,"muted":..,"agentSpeaking":..[,"error":..][,"caption":{"speaker":..,"text":..}]
// [,"source":..]}, compact.
[[nodiscard]] std::string serialize_voice_snapshot(const VoiceSnapshot& snapshot);

}  // namespace orv::app::voice

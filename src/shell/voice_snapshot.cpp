/*
 * Turns a voice snapshot into its compact JSON text, with small helpers mapping each enum to its
 * wire word. ordered_json keeps keys in insertion order, which here follows the struct's fields.
 * Optional fields are added only when present, so they are absent rather than null.
 */
#include "shell/voice_snapshot.h"

#include <nlohmann/json.hpp>

namespace orv::app::voice {

// The return after the switch maps a value outside the enumerators, such as one cast from a stray
// byte, to "idle".
std::string_view phase_text(VoicePhase phase) {
  switch (phase) {
    case VoicePhase::Idle: return "idle";
    case VoicePhase::Opening: return "opening";
    case VoicePhase::Connecting: return "connecting";
    case VoicePhase::Live: return "live";
    case VoicePhase::Error: return "error";
  }
  return "idle";
}

std::string_view source_text(VoiceSource source) {
  switch (source) {
    case VoiceSource::App: return "app";
    case VoiceSource::Tray: return "tray";
    case VoiceSource::WakeWord: return "wake-word";
  }
  return "app";
}

// Any value other than You reads as "agent".
std::string_view speaker_text(Speaker speaker) { return speaker == Speaker::You ? "you" : "agent"; }

// dump(-1) is compact with no indentation. ensure_ascii false keeps non-ASCII text as UTF-8, and
// invalid sequences become U+FFFD instead of throwing.
std::string serialize_voice_snapshot(const VoiceSnapshot& s) {
  nlohmann::ordered_json out;
  out["phase"] = phase_text(s.phase);
  out["muted"] = s.muted;
  out["agentSpeaking"] = s.agent_speaking;
  if (s.error) out["error"] = *s.error;
  if (s.caption) {
    nlohmann::ordered_json caption;
    caption["speaker"] = speaker_text(s.caption->speaker);
    caption["text"] = s.caption->text;
    out["caption"] = std::move(caption);
  }
  if (s.source) out["source"] = source_text(*s.source);
  // The page's texts are valid UTF-8 by the time they get here; replacing keeps this total.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orv::app::voice

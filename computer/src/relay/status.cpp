/*
 * Turns the relay status into names and a JSON object. Each enum value maps to a fixed lowercase
 * string. A value outside the listed cases falls back to the first name of its enum instead of
 * failing.
 */
#include "orv/computer/status.h"

namespace orv::computer {

std::string_view link_state_name(LinkState s) {
  switch (s) {
    case LinkState::Starting: return "starting";
    case LinkState::Connected: return "connected";
    case LinkState::SignedOut: return "signed-out";
    case LinkState::Offline: return "offline";
  }
  return "starting";
}

std::string_view engine_state_name(EngineState s) {
  switch (s) {
    case EngineState::Off: return "off";
    case EngineState::Starting: return "starting";
    case EngineState::Ready: return "ready";
    case EngineState::Error: return "error";
  }
  return "off";
}

std::string_view platform_name(Platform p) {
  switch (p) {
    case Platform::Darwin: return "darwin";
    case Platform::Win32: return "win32";
    case Platform::Linux: return "linux";
  }
  return "darwin";
}

// The engine's name, version and error, and lastAction, appear only when they are set. Every other
// member is always present, even when false.
Json status_to_json(const ComputerStatus& s) {
  Json engine = {{"status", engine_state_name(s.engine.status)}};
  if (s.engine.name) engine["name"] = *s.engine.name;
  if (s.engine.version) engine["version"] = *s.engine.version;
  if (s.engine.error) engine["error"] = *s.engine.error;
  Json j = {
      {"enabled", s.enabled},
      {"link", link_state_name(s.link)},
      {"paused", s.paused},
      {"controlHeld", s.control_held},
      {"permissions", {{"accessibility", s.permissions.accessibility}, {"screenRecording", s.permissions.screen_recording}}},
      {"engine", engine},
      {"platform", platform_name(s.platform)},
      {"allowPhoneCalls", s.allow_phone_calls},
      {"phoneCall", s.phone_call},
  };
  if (s.last_action) {
    j["lastAction"] = {{"tool", s.last_action->tool}, {"at", s.last_action->at}, {"ok", s.last_action->ok}};
  }
  return j;
}

}  // namespace orv::computer

// The one status record of computer control, kept by the relay and published to the
// application through ComputerHost::status_changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orv/json.h"

namespace orv::computer {

enum class LinkState { Starting, Connected, SignedOut, Offline };
enum class EngineState { Off, Starting, Ready, Error };
enum class Platform { Darwin, Win32, Linux };

struct Permissions {
  bool accessibility = false;
  bool screen_recording = false;
  bool operator==(const Permissions&) const = default;
};

struct EngineStatus {
  EngineState status = EngineState::Off;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> error;
  bool operator==(const EngineStatus&) const = default;
};

struct LastAction {
  std::string tool;
  std::string at;  // ISO 8601 UTC with milliseconds and Z
  bool ok = false;
  bool operator==(const LastAction&) const = default;
};

struct ComputerStatus {
  bool enabled = false;
  LinkState link = LinkState::Starting;
  bool paused = false;
  bool control_held = false;
  Permissions permissions;
  EngineStatus engine;
  Platform platform = Platform::Darwin;
  std::optional<LastAction> last_action;
  bool allow_phone_calls = false;
  bool phone_call = false;
  bool operator==(const ComputerStatus&) const = default;
};

[[nodiscard]] std::string_view link_state_name(LinkState s);
[[nodiscard]] std::string_view engine_state_name(EngineState s);
[[nodiscard]] std::string_view platform_name(Platform p);

// The status as JSON (camelCase keys; absent texts and an absent last action left out).
[[nodiscard]] Json status_to_json(const ComputerStatus& status);

}  // namespace orv::computer

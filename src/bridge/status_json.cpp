/*
 * Writes a computer status as JSON in two ways. The command value comes from
 * computer::status_to_json. The event text is built here, key by key, in an ordered_json, so the
 * keys keep the order they are written in. The two helpers build the nested engine and last-action
 * objects and leave out optional members that are absent.
 */
#include "bridge/status_json.h"

namespace orv::app {

namespace {

using Ordered = nlohmann::ordered_json;

Ordered write_engine_status(const computer::EngineStatus& engine) {
  Ordered out;
  out["status"] = computer::engine_state_name(engine.status);
  // An absent name, version or error adds no key at all, rather than a null one.
  if (engine.name) out["name"] = *engine.name;
  if (engine.version) out["version"] = *engine.version;
  if (engine.error) out["error"] = *engine.error;
  return out;
}

Ordered write_last_action(const computer::LastAction& action) {
  Ordered out;
  out["tool"] = action.tool;
  out["at"] = action.at;
  out["ok"] = action.ok;
  return out;
}

}  // namespace

Json computer_status_to_value(const computer::ComputerStatus& status) { return computer::status_to_json(status); }

std::string status_event_json(const computer::ComputerStatus& status) {
  Ordered out;
  out["enabled"] = status.enabled;
  out["link"] = computer::link_state_name(status.link);
  out["paused"] = status.paused;
  out["controlHeld"] = status.control_held;
  // The permissions object is filled on its own and then moved in under one key.
  Ordered permissions;
  permissions["accessibility"] = status.permissions.accessibility;
  permissions["screenRecording"] = status.permissions.screen_recording;
  out["permissions"] = std::move(permissions);
  out["engine"] = write_engine_status(status.engine);
  out["platform"] = computer::platform_name(status.platform);
  // When no action has been recorded, the lastAction key is left out.
  if (status.last_action) out["lastAction"] = write_last_action(*status.last_action);
  out["allowPhoneCalls"] = status.allow_phone_calls;
  out["phoneCall"] = status.phone_call;
  // Texts from helpers may hold invalid UTF-8; it is replaced rather than failing the event.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orv::app

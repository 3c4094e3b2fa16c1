// The poll exchange: the body that tells the service the state of this computer, the reading
// of its answer, and the delay before the next poll.
#include <cmath>
#include <system_error>

#include "relay/poll.h"
#include "orv/computer/relay.h"

namespace orv::computer {
namespace {

// Only a JSON boolean true counts. A missing slot, null, 1 or the string "true" all read as false,
// so the paused, held and phone flags default to off.
bool exactly_true(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

std::optional<std::int64_t> finite_number(const Json* v) {
  if (v == nullptr) return std::nullopt;
  return json_saturating_i64(*v);  // nullopt for non-numbers and non-finite values
}

// Reports the browser in one of three states, checked in order: the helper file is absent or not a
// regular file; then, only when it launches its own browser, no browser executable is found;
// otherwise it is ready, with the built-in version. The error_code keeps is_regular_file from
// throwing, and a filesystem error reads as missing.
Json browser_member(const BrowserEngine& browser) {
  Json b = {{"engine", "agent-browser"}};
  std::error_code ec;
  auto helper = browser.helper_path();
  if (!helper || !std::filesystem::is_regular_file(*helper, ec)) {
    b["status"] = "error";
    b["error"] = "The browser component is missing from this install. Reinstall Orvanta.";
  } else if (browser.mode() == BrowserMode::LaunchOwn && !browser.browser_executable()) {
    b["status"] = "error";
    b["error"] = "Install Google Chrome or Microsoft Edge so your Orvanta can use the web here.";
  } else {
    b["status"] = "ready";
    b["version"] = kBrowserVersion;
  }
  return b;
}

}  // namespace

// The engine's name, version and error are added only when set, so none of them is sent as null.
// allowPhoneCalls goes out only when true. A desktop-only install leaves out the consent epoch.
Json build_poll_body(const ComputerStatus& status, const PollFacts& facts) {
  Json driver = {{"status", engine_state_name(status.engine.status)}};
  if (status.engine.name) driver["engine"] = *status.engine.name;
  if (status.engine.version) driver["version"] = *status.engine.version;
  if (status.engine.error) driver["error"] = *status.engine.error;
  Json state = {
      {"enabled", status.enabled},
      {"permissions",
       {{"accessibility", status.permissions.accessibility}, {"screenRecording", status.permissions.screen_recording}}},
      {"driver", driver},
      {"appVersion", facts.app_version},
  };
  if (facts.browser != nullptr) state["browser"] = browser_member(*facts.browser);
  if (status.allow_phone_calls) state["allowPhoneCalls"] = true;
  if (!facts.desktop_only) state["phoneConsentEpoch"] = facts.phone_consent_epoch;
  return Json{{"state", state},
              {"capabilities", {{"adaptivePoll", true}, {"protocolVersion", kRelayProtocolVersion}, {"guard", 3}}}};
}

// The body is taken by value so that a large command is moved out of it, not copied.
std::expected<PollResponse, std::string> parse_poll_response(Json body) {
  Json* command = nullptr;
  const Json* paused = nullptr;
  const Json* held = nullptr;
  const Json* allow_until = nullptr;
  const Json* phone = nullptr;
  const Json* next = nullptr;
  if (body.is_object()) {
    // A repeated member never gets this far: the transport reads such a body as null.
    if (auto it = body.find("command"); it != body.end()) command = &*it;
    paused = json_object_get(body, "paused");
    held = json_object_get(body, "controlHeld");
    allow_until = json_object_get(body, "allowUntil");
    phone = json_object_get(body, "phoneCall");
    next = json_object_get(body, "nextPollMs");
  } else if (body.is_array()) {
    if (body.size() > 6) return std::unexpected(std::string("poll: malformed"));
    // Slots past the array's length stay null, so a one-element array reads as a command with
    // every flag false and no timings.
    Json* slots[6] = {};
    for (std::size_t i = 0; i < body.size(); ++i) slots[i] = &body[i];
    command = slots[0];
    paused = slots[1];
    held = slots[2];
    allow_until = slots[3];
    phone = slots[4];
    next = slots[5];
  } else {
    return std::unexpected(std::string("poll: malformed"));
  }
  PollResponse r;
  // A JSON null command counts as no command.
  if (command != nullptr && !command->is_null()) r.command = std::move(*command);
  r.paused = exactly_true(paused);
  r.control_held = exactly_true(held);
  r.phone_call = exactly_true(phone);
  r.next_poll_ms = finite_number(next);
  r.allow_until = finite_number(allow_until);
  return r;
}

// A positive nextPollMs from the service wins, capped at 30 s: 45000 gives 30000 and 500 gives
// 500, while zero or a negative value is ignored. Otherwise a poll that took 3 s or more is
// followed at once. A quicker poll waits 12 s when the relay is off, paused or held by control,
// and 2 s otherwise.
std::chrono::milliseconds next_poll_delay(const ComputerStatus& status, const PollResponse& response,
                                          std::chrono::steady_clock::duration poll_took) {
  using std::chrono::milliseconds;
  milliseconds fallback = (!status.enabled || status.paused || status.control_held) ? milliseconds(12000)
                                                                                    : milliseconds(2000);
  if (response.next_poll_ms && *response.next_poll_ms > 0) {
    return milliseconds(std::min<std::int64_t>(*response.next_poll_ms, 30000));
  }
  // duration_cast truncates, so a poll that took 2.9 s counts as 2 s and still waits the fallback
  // delay.
  if (std::chrono::duration_cast<std::chrono::seconds>(poll_took).count() >= 3) return milliseconds(0);
  return fallback;
}

}  // namespace orv::computer

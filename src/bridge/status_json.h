// The computer status as the service's pages see it, in its two written forms: the
// "computer://status" event's payload, members in the record's declaration order, and the
// commands' answer, members sorted by key. Both give the same members with the same values and
// leave out what is absent (the last action; the engine's name, version and error).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "orv/computer/status.h"
#include "orv/json.h"

namespace orv::app {

inline constexpr std::string_view kStatusEvent = "computer://status";

// The command writer: a JSON value whose objects keep their members in sorted order.
[[nodiscard]] Json computer_status_to_value(const computer::ComputerStatus& status);
// The event writer: compact JSON text in declaration order.
[[nodiscard]] std::string status_event_json(const computer::ComputerStatus& status);

}  // namespace orv::app

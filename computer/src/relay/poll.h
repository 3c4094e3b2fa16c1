// The poll exchange: the body that tells the service the state of this computer, the reading
// of its answer, and the delay before the next poll.
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orv/computer/status.h"
#include "orv/json.h"

namespace orv::computer {

class BrowserEngine;

// What the poll body says of this install besides the status.
struct PollFacts {
  std::string_view app_version;
  const BrowserEngine* browser = nullptr;
  bool desktop_only = false;
  std::uint64_t phone_consent_epoch = 0;
};

struct PollResponse {
  std::optional<Json> command;
  bool paused = false;
  bool control_held = false;
  bool phone_call = false;
  std::optional<std::int64_t> next_poll_ms;
  std::optional<std::int64_t> allow_until;
};

inline constexpr std::string_view kBrowserVersion = "0.45.0";

[[nodiscard]] std::expected<PollResponse, std::string> parse_poll_response(Json body);
[[nodiscard]] Json build_poll_body(const ComputerStatus& status, const PollFacts& facts);
[[nodiscard]] std::chrono::milliseconds next_poll_delay(const ComputerStatus& status, const PollResponse& response,
                                                        std::chrono::steady_clock::duration poll_took);

}  // namespace orv::computer

// Keeping a running step in line with the service (is it still wanted?) and with its deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "command/step.h"

namespace orv::computer {

struct RelayShared;

[[nodiscard]] bool is_acting_tool(const ToolCall& call);

[[nodiscard]] CheckVerdict request_check(RelayShared& shared, std::optional<std::uint64_t> claim_generation,
                                         const std::string& id, const std::string& held_token, bool input_stopped);

// True when the step may act. A false answer has cancelled stop (except when it already was).
[[nodiscard]] bool check_still_wanted_once(RelayShared& shared, const RelayCommand& command,
                                           const std::string& held_token, std::stop_source& stop, StepFlags& flags);

// Asks every 3 s until done is stopped; stops the step on "stop", and for acting steps also
// when no answer can be had.
void watch_still_wanted(const std::shared_ptr<RelayShared>& shared, std::optional<std::uint64_t> claim_generation,
                        std::string id, std::string held_token, std::stop_token done,
                        const std::shared_ptr<StepFlags>& flags, std::stop_source stop, bool acting);

// Cancels step once the duration has passed, unless done is stopped first.
void step_deadline_timer(const std::shared_ptr<RelayShared>& shared, std::chrono::milliseconds duration,
                         std::stop_token done, std::stop_source step);

}  // namespace orv::computer

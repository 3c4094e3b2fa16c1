// Keeping a running step in line with the service: is it still wanted?
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "command/step.h"
#include "records/tool_table.h"

namespace orv::computer {

struct RelayShared;

// Asks the service whether the command is still wanted; the request ends when cancel is stopped.
[[nodiscard]] CheckVerdict request_check(RelayShared& shared, std::optional<std::uint64_t> claim_generation,
                                         const std::string& id, bool input_stopped, std::stop_token cancel);

// True when the step may act. A false answer has cancelled stop (except when it already was).
[[nodiscard]] bool check_still_wanted_once(RelayShared& shared, const RelayCommand& command, std::stop_source& stop,
                                           StepFlags& flags, std::stop_token cancel);

inline constexpr std::chrono::milliseconds kWatchInterval{3000};

// Asks first after first_wait (at once when zero), then 3 s after each answer, until done is
// stopped (which also ends a check under way); stops the step on "stop", and for acting steps
// also when no answer can be had.
void watch_still_wanted(RelayShared& shared, const RelayCommand& command, std::stop_token done, StepFlags& flags,
                        std::stop_source stop, bool acting, std::chrono::milliseconds first_wait = kWatchInterval);

}  // namespace orv::computer

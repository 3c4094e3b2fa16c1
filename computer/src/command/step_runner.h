// The step runner: registers the step so it can be stopped, gives it a time limit and a
// still-wanted watch, races the executor against the stop with a grace, and turns a stop into
// the right sentence and flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "command/step.h"

namespace orv::computer {

struct RelayShared;

// The step's time limit from the command's remaining time and the tool's cap.
[[nodiscard]] std::chrono::milliseconds step_time_limit(const RelayCommand& command, std::int64_t now_ms);

[[nodiscard]] StepAnswer run_gated_step(const std::shared_ptr<RelayShared>& shared, const RelayCommand& command);

}  // namespace orv::computer

// The step runner: registers the step so it can be stopped, gives it a time limit and a
// still-wanted watch, races the executor against the stop with a 2 s grace, and turns a stop
// into the right sentence and flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "command/step.h"

namespace orv::computer {

struct RelayShared;
struct StepRun;

// The step's time limit from the command's remaining time and the tool's cap.
[[nodiscard]] std::chrono::milliseconds step_time_limit(const RelayCommand& command, std::int64_t now_ms);

// Runs the step on the calling thread (the relay's) while the relay's step timer keeps its
// deadline, its watch and its grace. Gives the answer, or nothing when the executor did not
// answer within the grace after a stop: the timer has then ended the step without it and
// called carry_on with the answer on another of the relay's threads, which from then on does
// the relay's work; the calling thread must leave it.
[[nodiscard]] std::optional<StepAnswer> run_gated_step(const std::shared_ptr<RelayShared>& shared,
                                                       const RelayCommand& command,
                                                       std::function<void(const RelayCommand&, StepAnswer)> carry_on);

}  // namespace orv::computer

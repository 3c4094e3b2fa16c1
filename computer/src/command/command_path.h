// The command path: read the record, drop it when expired, pass the gates in their order,
// run the step, record the last action, shape the outcome to the service's limits and post it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "orv/json.h"

namespace orv::computer {

struct RelayShared;

enum class CommandEnd {
  Answered,  // the result was posted (or given up on)
  Dropped,   // no answer: expired, or no id to answer
  HandedOn,  // the step's executor was abandoned: another thread posted its result and does the
             // relay's work from here on; the calling thread must leave it
};

// A command as a poll answer brings it, with what the answer says of the person's control.
struct OfferedCommand {
  Json command;
  bool paused = false;
  bool control_held = false;
};

// Ends once the result is posted or the command dropped, or handed on. carry_on is the relay's
// work from then on: when the step's executor is abandoned, another of the relay's threads posts
// the step's result and then runs carry_on.
CommandEnd handle_command(const std::shared_ptr<RelayShared>& shared, OfferedCommand offered,
                          std::function<void()> carry_on);

}  // namespace orv::computer

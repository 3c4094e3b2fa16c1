// The command path: read the record, drop it when expired, pass the gates in their order,
// run the step, record the last action, shape the outcome to the service's limits and post it.
#pragma once

#include <memory>
#include <string>

#include "relay/poll.h"

namespace orv::computer {

struct RelayShared;

enum class CommandEnd {
  Answered,  // the result was posted (or given up on)
  Dropped,   // no answer: expired, or no id to answer
  HandedOn,  // the step's executor was abandoned: another thread posted its result and does the
             // relay's work from here on; the calling thread must leave it
};

// Ends once the result is posted or the command dropped, or handed on. The answer's command is
// moved out of it.
CommandEnd handle_command(const std::shared_ptr<RelayShared>& shared, PollResponse& response);

}  // namespace orv::computer

// The command path: read the record, drop it when expired, pass the gates in their order,
// run the step, record the last action, shape the outcome to the service's limits and post it.
#pragma once

#include <memory>
#include <string>

#include "relay/poll.h"

namespace orv::computer {

struct RelayShared;

// Ends once the result is posted or the command dropped. Gives false when the command was
// dropped without an answer (expired, or no id to answer).
bool handle_command(const std::shared_ptr<RelayShared>& shared, const PollResponse& response);

}  // namespace orv::computer

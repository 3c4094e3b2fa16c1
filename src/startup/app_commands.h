// The application's command table: every part's page commands gathered in one list, the one
// place that knows them all. Each name in it is also a command of the authority's application
// manifest, so that a page the authority admits finds its command here.
#pragma once

#include <vector>

#include "bridge/commands.h"

namespace orv::app {

// The rows of the computer bridge, quick ask and the voice overlay, in that order.
[[nodiscard]] std::vector<Command> app_commands();

}  // namespace orv::app

// Browser steps on the browser engine: the page's identity and the acting step's target are
// worked out first so that the guard can judge them.
#pragma once

#include "command/step.h"

namespace orv::computer {

[[nodiscard]] StepOutcome browser_path(StepContext& ctx);

}  // namespace orv::computer
